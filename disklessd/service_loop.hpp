// The service loop on the daemon's UDP socket: one datagram at a time,
// until a stop signal (SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM)
// asks it to stop, or the boot-parameter file is lost.
#pragma once

namespace disklessd {

// From here on the stop signals are held until the loop waits for the next
// datagram; then they end it. Called before registering, so that a stop
// asked for during start-up still unregisters. SIGHUP and SIGPIPE are
// ignored.
void hold_stop_signals();

enum class loop_end {
    stop_signal,          // one of the stop signals
    file_lost,            // the boot-parameter file could not be opened at a request
    arguments_not_freed,  // a call's arguments could not be freed
    socket_error,         // waiting on the socket failed
};

// Receives each call on fd, answers it from exactly its own bytes and sends
// the reply, if any, to where the call came from.
loop_end serve_requests(int fd);

}  // namespace disklessd

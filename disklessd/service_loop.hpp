// The service loop on the daemon's UDP socket: one datagram at a time,
// answered at once from the file and the resolver cache, or aside when it
// needs the resolver (aside_lookups.hpp); repeats of a call are answered
// from the reply cache. Until a stop signal (SIGTERM, SIGINT, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM) asks it to stop, or the boot-parameter file is
// lost; SIGHUP empties the resolver cache.
#pragma once

namespace disklessd {

// From here on the stop signals are held until the loop waits for the next
// datagram; then they end it. Called before registering, so that a stop
// asked for during start-up still unregisters; so is SIGHUP. SIGPIPE is
// ignored. Threads started afterwards keep them all held.
void hold_stop_signals();

enum class loop_end {
    stop_signal,          // one of the stop signals
    file_lost,            // the boot-parameter file could not be opened at a request
    arguments_not_freed,  // a call's arguments could not be freed
    socket_error,         // waiting on the socket failed
};

// Receives each call on fd, answers it from exactly its own bytes and sends
// the reply, if any, to where the call came from. Calls answered aside
// come back through start_lookup_workers()'s workers, when started.
loop_end serve_requests(int fd);

}  // namespace disklessd

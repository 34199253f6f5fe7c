// The settings of one run, filled by the command line and set-up and read
// by the measuring routines.
#pragma once

#include <netinet/in.h>

namespace skewprobe {

struct run_settings {
    int raw_socket = -1;         // raw IPv4 ICMP socket, connected to the peer
    bool terminal_mode = false;  // standard input and output are both terminals
    int probe_ident = 0;         // process id; its low 16 bits identify our probes
    int option_length = 0;       // 0, or 36 (-o) / 28 (-o1) with the timestamp option
    sockaddr_in peer_address{};  // the peer, port 0
    const char* peer_name = "";  // a copy of the peer's canonical name
};

}  // namespace skewprobe

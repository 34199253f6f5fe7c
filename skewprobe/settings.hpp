// Process-wide settings of one run, filled by the command line and set-up
// and read by the measuring routines.
#pragma once

#include <netinet/in.h>

namespace skewprobe {

extern int raw_socket;            // raw IPv4 ICMP socket, connected to the peer
extern bool terminal_mode;        // standard input and output are both terminals
extern int probe_ident;           // process id; its low 16 bits identify our probes
extern int option_length;         // 0, or 36 (-o) / 28 (-o1) with the timestamp option
extern sockaddr_in peer_address;  // the peer, port 0
extern const char* peer_name;     // a copy of the peer's canonical name

}  // namespace skewprobe

// Start-up: options, the file check, the router address, detaching and
// registration with the portmapper.
#pragma once

#include <netinet/in.h>

namespace disklessd {

const char* last_component(const char* path);
void read_options(int argc, char** argv);
void check_params_file();
// The host's own IPv4 address: the first interface that is up, not
// loopback and has one; 127.0.0.1 when there is none.
in_addr own_ipv4_address();
// Forks; the parent exits only once the child is registered and serving
// (status 0) or has failed to start (its message, status 1).
void detach();
// Registers with the portmapper and serves until SIGTERM or SIGINT, which
// remove the registration and end the process with status 0.
[[noreturn]] void serve();

int start(int argc, char** argv);

}  // namespace disklessd

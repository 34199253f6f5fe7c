// Set-up after the command line: destination, sockets, source address,
// banner. Each step gives exit_status::ok to carry on, or the status to end
// with once it has told why.
#pragma once

#include <netinet/in.h>

#include "exit_status.hpp"

namespace hopscan6 {

exit_status resolve_target(const char* host);
exit_status allocate_probe();
exit_status configure_sockets();
exit_status choose_source(const sockaddr_in6& route_probe);
exit_status bind_sockets();
void print_banner();

}  // namespace hopscan6

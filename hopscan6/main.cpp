// hopscan6: shows the routers on the path to an IPv6 host.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "command_line.hpp"
#include "hop_loop.hpp"
#include "multipath_loop.hpp"
#include "output.hpp"
#include "privilege.hpp"
#include "settings.hpp"
#include "setup.hpp"
#include "state.hpp"

using namespace hopscan6;

namespace {

void finish_unless_ok(exit_status status)
{
    if (status != exit_status::ok)
        finish(status);
}

void finish_if(std::optional<exit_status> status)
{
    if (status)
        finish(*status);
}

}  // namespace

int main(int argc, char** argv)
{
    // No socket may take the place of a closed standard descriptor, where
    // the report would be written to it.
    if (open_standard_descriptors() != exit_status::ok)
        return static_cast<int>(exit_status::failure);
    // The raw socket is all that needs privilege; its failure is told only
    // once the command line has been found good.
    state.icmp_fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    int icmp_errno = errno;
    finish_unless_ok(give_up_privilege());
    // What the installation's privilege lets anyone but root do is limited.
    settings.ordinary_user = getuid() != 0;

    finish_if(parse_options(argc, argv, stdout, stderr));
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const char* host = argv[optind];
    const char* size_operand = optind + 1 < argc ? argv[optind + 1] : nullptr;

    finish_unless_ok(resolve_target(host));
    const sockaddr_in6 route_probe = state.target;
    finish_if(read_data_size(size_operand, stderr));
    finish_unless_ok(allocate_probe());
    if (state.icmp_fd < 0) {
        errno = icmp_errno;
        std::perror("hopscan6: icmp socket");  // pinned: scripts read it
        finish(exit_status::failure);
    }
    finish_unless_ok(configure_sockets());
    finish_unless_ok(choose_source(route_probe));
    finish_unless_ok(bind_sockets());
    print_banner();
    finish(settings.multipath == multipath_method::none ? run_hops() : run_multipath());
}

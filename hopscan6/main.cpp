// hopscan6: shows the routers on the path to an IPv6 host.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "trace.hpp"

using namespace hopscan6;

namespace {

void finish_if(int status)
{
    if (status != 0)
        finish(status);
}

void finish_if(std::optional<int> status)
{
    if (status)
        finish(*status);
}

}  // namespace

int main(int argc, char** argv)
{
    // No socket may take the place of a closed standard descriptor, where
    // the report would be written to it.
    if (open_standard_descriptors() != 0)
        return 1;
    // The raw socket is all that needs privilege; its failure is told only
    // once the command line has been found good.
    state.icmp_fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    int icmp_errno = errno;
    finish_if(give_up_privilege());

    finish_if(parse_options(argc, argv, stdout, stderr));
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const char* host = argv[optind];
    const char* size_operand = optind + 1 < argc ? argv[optind + 1] : nullptr;

    finish_if(resolve_target(host));
    const sockaddr_in6 route_probe = state.target;
    finish_if(read_data_size(size_operand, stderr));
    finish_if(allocate_probe());
    if (state.icmp_fd < 0) {
        errno = icmp_errno;
        std::perror("hopscan6: icmp socket");
        finish(1);
    }
    finish_if(configure_sockets());
    finish_if(choose_source(route_probe));
    finish_if(bind_sockets());
    print_banner();
    run_hops();
}

#include "whoami.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

#include "params_file.hpp"
#include "resolver_cache.hpp"
#include "settings.hpp"
#include "trace.hpp"

namespace disklessd {

// The trace lines below are pinned texts (trace.hpp).

namespace {

// One set per thread: a call answered aside fills its own while the
// service loop answers another.
thread_local std::array<char, name_buffer_size> asked_name{};
thread_local std::array<char, name_buffer_size> reply_name{};
thread_local std::array<char, name_buffer_size> reply_domain{};

thread_local bp_whoami_res whoami_result{};

bp_whoami_res* whoami_failed()
{
    trace("", "whoami failed\n");
    return nullptr;
}

}  // namespace

bp_whoami_res* answer_whoami(bp_whoami_arg* arg, svc_req* /*request*/)
{
    unsigned char client[4];
    load_ip_addr(arg->client_address, client);
    trace("disklessd: ", "whoami got question for %s\n", format_dotted(client));

    ipv4_bytes address{};
    std::memcpy(address.data(), client, address.size());
    host_answer entry;
    if (host_by_address(address, entry) != resolve_status::known) {
        return whoami_failed();
    }
    trace("", "This is host %s\n", entry.official_name.c_str());
    // A cut name would be another host's: looked up, it could find that
    // host's entry. The same for the name in the file.
    if (!copy_cut(std::span(asked_name).first(lookup_name_size), entry.official_name.c_str())) {
        return whoami_failed();
    }
    lookup_result found =
        lookup_client_name(asked_name.data(), std::span(reply_name).first(lookup_name_size));
    if (found == lookup_result::file_lost) {
        return nullptr;  // the daemon ends: "No <file>" says why
    }
    if (found != lookup_result::entry_found) {
        return whoami_failed();
    }
    if (getdomainname(reply_domain.data(), lookup_name_size) != 0) {
        reply_domain[0] = '\0';
    }
    reply_domain[lookup_name_size] = '\0';

    whoami_result.client_name = reply_name.data();
    whoami_result.domain_name = reply_domain.data();
    unsigned char router[4];
    std::memcpy(router, &daemon_settings.configured_router, sizeof router);
    store_ip_addr(whoami_result.router_address, router);
    trace("", "Returning %s   %s    %s\n", reply_name.data(), reply_domain.data(),
          format_dotted(router));
    return &whoami_result;
}

}  // namespace disklessd

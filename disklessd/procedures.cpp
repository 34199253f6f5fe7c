/*
 * Answers the two boot-parameter questions: which client has this address, and where a client's
 * file lives. Both resolve the caller's input to an official host name, look that name up in the
 * parameter file, and fill a static result whose pointers lead into static buffers. The procedures
 * share the name buffers, so a result must be encoded before either one runs again. Null means no
 * answer, and nothing in a result is to be freed.
 */
#include "procedures.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "params_file.hpp"
#include "settings.hpp"
#include "trace.hpp"

namespace disklessd {

namespace {

constexpr std::size_t lookup_name_size = 255;  // names from the file: at most 254 characters

std::array<char, 256> asked_name{};
std::array<char, 256> reply_name{};
std::array<char, 256> reply_domain{};
std::array<char, 1024> reply_path{};
std::array<char, 800> entry_value{};
std::array<char, 20> dotted_text{};

bp_whoami_res whoami_result{};
bp_getfile_res getfile_result{};

bp_whoami_res* whoami_failed()
{
    trace("", "whoami failed\n");
    return nullptr;
}

bp_getfile_res* getfile_failed(const char* client_name)
{
    trace("", "getfile failed for %s\n", client_name);
    return nullptr;
}

}  // namespace

const char* format_dotted(const unsigned char (&bytes)[4])
{
    // The longest text, four three-digit numbers and three dots, takes 15 characters plus the NUL,
    // so 20 bytes never cut it. As the buffer is shared, a trace line can hold only one such
    // address.
    std::snprintf(dotted_text.data(), dotted_text.size(), "%d.%d.%d.%d", bytes[0], bytes[1],
                  bytes[2], bytes[3]);
    return dotted_text.data();
}

bp_whoami_res* answer_whoami(bp_whoami_arg* arg, svc_req* /*request*/)
{
    unsigned char client[4];
    load_ip_addr(arg->client_address, client);
    trace("disklessd: ", "whoami got question for %s\n", format_dotted(client));

    const hostent* entry = gethostbyaddr(client, sizeof client, AF_INET);
    if (entry == nullptr || entry->h_name == nullptr) {
        return whoami_failed();
    }
    trace("", "This is host %s\n", entry->h_name);
    // A cut name would be another host's: looked up, it could find that
    // host's entry. The same for the name in the file.
    if (!copy_cut(std::span(asked_name).first(lookup_name_size), entry->h_name)) {
        return whoami_failed();
    }
    // The official name goes in as a copy because the lookup may call the resolver again, which
    // overwrites the entry it returned before. The name sent back is the one written in the file,
    // which may be an alias.
    lookup_result found =
        lookup_client_name(asked_name.data(), std::span(reply_name).first(lookup_name_size));
    if (found == lookup_result::file_lost) {
        return nullptr;  // the daemon ends: "No <file>" says why
    }
    if (found != lookup_result::entry_found) {
        return whoami_failed();
    }
    // At most 255 bytes are written, indexes 0 to 254, and the name may come back without a NUL if
    // it fills them. The store at index 255 below ends it in that case. A failure leaves the
    // domain empty and the call is still answered.
    if (getdomainname(reply_domain.data(), lookup_name_size) != 0) {
        reply_domain[0] = '\0';
    }
    reply_domain[lookup_name_size] = '\0';

    whoami_result.client_name = reply_name.data();
    whoami_result.domain_name = reply_domain.data();
    unsigned char router[4];
    // The four bytes are taken as stored, with no byte-order conversion.
    std::memcpy(router, &daemon_settings.configured_router, sizeof router);
    store_ip_addr(whoami_result.router_address, router);
    trace("", "Returning %s   %s    %s\n", reply_name.data(), reply_domain.data(),
          format_dotted(router));
    return &whoami_result;
}

bp_getfile_res* answer_getfile(bp_getfile_arg* arg, svc_req* /*request*/)
{
    const char* client_name = arg->client_name != nullptr ? arg->client_name : "";
    const char* file_id = arg->file_id != nullptr ? arg->file_id : "";
    trace("", "getfile got question for \"%s\" and file \"%s\"\n", client_name, file_id);

    const hostent* client = gethostbyname(client_name);
    if (client == nullptr || client->h_name == nullptr) {
        return getfile_failed(client_name);
    }
    // No entry, or a name or value too long for its buffer: a cut one
    // would send the client elsewhere.
    if (!copy_cut(std::span(asked_name).first(lookup_name_size), client->h_name)) {
        return getfile_failed(client_name);
    }
    // A client entry that lacks the key still counts as found, with an empty value. That case is
    // settled below, where no colon turns up.
    lookup_result found = lookup_client_key(asked_name.data(), file_id, entry_value);
    if (found == lookup_result::file_lost) {
        return nullptr;  // the daemon ends: "No <file>" says why
    }
    if (found != lookup_result::entry_found) {
        return getfile_failed(client_name);
    }

    unsigned char server[4] = {0, 0, 0, 0};
    // The first colon splits the value, so later ones stay in the path: "boot1:/export/a" gives a
    // length of 5, the server "boot1" and the path "/export/a".
    const char* colon = std::strchr(entry_value.data(), ':');
    if (colon != nullptr) {
        auto server_length = static_cast<std::size_t>(colon - entry_value.data());
        // A cut server name would name another host: no answer instead.
        if (server_length > max_server_name) {
            return getfile_failed(client_name);
        }
        std::memcpy(reply_name.data(), entry_value.data(), server_length);
        reply_name[server_length] = '\0';
        // Never cut: the value holds at most 799 characters, so at most 798 follow the colon, and
        // the path buffer has room for 1023.
        copy_cut(reply_path, colon + 1);
        const hostent* host = gethostbyname(reply_name.data());
        // The copy below reads exactly four bytes from the first listed address, so another
        // family, another length or an empty list must be turned away first.
        if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 ||
            host->h_addr_list[0] == nullptr) {
            return getfile_failed(client_name);
        }
        std::memcpy(server, host->h_addr_list[0], sizeof server);
    } else if (std::strcmp(file_id, "dump") == 0) {
        // The client has no dump area: empty names and 0.0.0.0.
        reply_name[0] = '\0';
        reply_path[0] = '\0';
    } else {
        return getfile_failed(client_name);
    }

    getfile_result.server_name = reply_name.data();
    getfile_result.server_path = reply_path.data();
    store_ip_addr(getfile_result.server_address, server);
    trace("", "returning server:%s path:%s address: %s\n", reply_name.data(), reply_path.data(),
          format_dotted(server));
    return &getfile_result;
}

}  // namespace disklessd

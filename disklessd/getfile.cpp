#include "getfile.hpp"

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
thread_local std::array<char, max_path> reply_path{};  // at most 1023 characters
thread_local std::array<char, entry_value_size> entry_value{};

thread_local bp_getfile_res getfile_result{};

bp_getfile_res* getfile_failed(const char* client_name)
{
    trace("", "getfile failed for %s\n", client_name);
    return nullptr;
}

}  // namespace

bp_getfile_res* answer_getfile(bp_getfile_arg* arg, svc_req* /*request*/)
{
    const char* client_name = arg->client_name != nullptr ? arg->client_name : "";
    const char* file_id = arg->file_id != nullptr ? arg->file_id : "";
    trace("", "getfile got question for \"%s\" and file \"%s\"\n", client_name, file_id);

    host_answer client;
    if (host_by_name(client_name, client) != resolve_status::known) {
        return getfile_failed(client_name);
    }
    // No entry, or a name or value too long for its buffer: a cut one
    // would send the client elsewhere.
    if (!copy_cut(std::span(asked_name).first(lookup_name_size), client.official_name.c_str())) {
        return getfile_failed(client_name);
    }
    lookup_result found = lookup_client_key(asked_name.data(), file_id, entry_value);
    if (found == lookup_result::file_lost) {
        return nullptr;  // the daemon ends: "No <file>" says why
    }
    if (found != lookup_result::entry_found) {
        return getfile_failed(client_name);
    }

    unsigned char server[4] = {0, 0, 0, 0};
    const char* colon = std::strchr(entry_value.data(), ':');
    if (colon != nullptr) {
        auto server_length = static_cast<std::size_t>(colon - entry_value.data());
        // A cut server name would name another host: no answer instead.
        if (server_length > max_server_name) {
            return getfile_failed(client_name);
        }
        std::memcpy(reply_name.data(), entry_value.data(), server_length);
        reply_name[server_length] = '\0';
        copy_cut(reply_path, colon + 1);
        host_answer host;
        if (host_by_name(reply_name.data(), host) != resolve_status::known ||
            host.addresses.empty()) {
            return getfile_failed(client_name);
        }
        std::memcpy(server, host.addresses.front().data(), sizeof server);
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

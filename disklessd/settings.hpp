// The daemon's settings: written once during start-up, only read afterwards.
#pragma once

#include <netinet/in.h>

namespace disklessd {

constexpr const char* default_params_file = "/etc/bootparams";
// How long the resolver's answer for a name or an address is kept.
constexpr int default_cache_seconds = 60;

struct daemon_settings_t {
    const char* program_name = "rpc.disklessd";     // last path component of argv[0]
    bool debug_mode = false;                        // -d: foreground, trace on stderr
    bool syslog_mode = false;                       // -s: trace to the system log too
    const char* params_file = default_params_file;  // -f
    bool router_given = false;                      // -r
    in_addr configured_router{};                    // network order
    int cache_seconds = default_cache_seconds;      // -c: 0 keeps nothing
};

extern daemon_settings_t daemon_settings;

}  // namespace disklessd

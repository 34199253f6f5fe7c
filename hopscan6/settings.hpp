// The command-line settings, one process-wide record, read-only once the
// options are parsed.
#pragma once

#include <cstdint>

namespace hopscan6 {

inline constexpr int default_max_ttl = 30;
inline constexpr int default_nprobes = 3;
inline constexpr std::uint16_t default_port = 33434;
inline constexpr int default_wait_secs = 5;
inline constexpr int min_data_size = 16;        // the probe header alone
inline constexpr int data_size_limit = 65535;   // first size refused
inline constexpr int max_in_flight_limit = 64;  // most probes -N lets out at once
inline constexpr double default_alpha = 0.05;   // -a: -M's failure bound for the whole trace
// An ordinary user, whose privilege comes from the installation, may send
// Echo Requests only thus: no more probes a hop, and no faster, however
// many are in flight. Root, and UDP probes, which anyone may send, are
// not held back.
inline constexpr int ordinary_echo_nprobes = 10;
inline constexpr int ordinary_echo_per_sec = 100;

// What a probe is: a UDP datagram to a closed port, or (-I) an ICMPv6
// Echo Request.
enum class probe_method : std::uint8_t { udp, echo };

// -M: one path (none), every path with the cheaper hop-wide probing where
// it holds (lite), or every responder's next hops probed one by one (full).
enum class multipath_method : std::uint8_t { none, lite, full };

struct trace_settings {
    int max_ttl = default_max_ttl;
    int nprobes = default_nprobes;
    std::uint16_t port = default_port;
    int wait_secs = default_wait_secs;
    int data_size = min_data_size;
    int verbosity = 0;
    int max_in_flight = 1;
    bool numeric_only = false;
    bool sock_debug = false;
    bool bypass_routing = false;
    probe_method method = probe_method::udp;  // -I: echo
    bool json = false;                        // -j: one JSON document instead of the hop lines
    multipath_method multipath = multipath_method::none;  // -M, -MM
    double alpha = default_alpha;                         // -a
    bool ordinary_user = false;                           // not run by root
    const char* src_addr = nullptr;
    const char* device_name = nullptr;
};

extern trace_settings settings;

}  // namespace hopscan6

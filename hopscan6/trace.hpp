// The tracer's process-wide records and the steps that share them.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>

namespace hopscan6 {

inline constexpr int default_max_ttl = 30;
inline constexpr int default_nprobes = 3;
inline constexpr std::uint16_t default_port = 33434;
inline constexpr int default_wait_secs = 5;
inline constexpr int min_data_size = 16;     // the probe header alone
inline constexpr int data_size_limit = 65535;  // first size refused
inline constexpr std::size_t reply_buf_size = 512;
inline constexpr std::size_t name_buf_size = 1025;
inline constexpr std::size_t numeric_buf_size = 64;

// Command-line settings; read-only once the options are parsed.
struct trace_settings {
    int max_ttl = default_max_ttl;
    int nprobes = default_nprobes;
    std::uint16_t port = default_port;
    int wait_secs = default_wait_secs;
    int data_size = min_data_size;
    int verbosity = 0;
    bool numeric_only = false;
    bool sock_debug = false;
    bool bypass_routing = false;
    const char* src_addr = nullptr;
    const char* device_name = nullptr;
};

// Run state, one instance for the life of the process.
struct trace_state {
    int icmp_fd = -1;
    int udp_fd = -1;
    std::uint32_t probe_id = 0;
    std::uint32_t probe_seq = 0;
    sockaddr_in6 target{};
    sockaddr_in6 source_addr{};
    std::array<char, name_buf_size> target_name{};
    std::span<std::uint8_t> probe_buf;
    std::array<std::uint8_t, reply_buf_size> reply_buf{};
    timeval reply_timeout{};
    // When the waits for the current probe must be over, on the monotonic
    // clock: select's own timer handling is not relied upon.
    timespec reply_deadline{};
};

extern trace_settings settings;
extern trace_state state;

// Verdicts of match_reply. Destination Unreachable gives its code + 1.
inline constexpr int verdict_time_exceeded = -1;
inline constexpr int verdict_none = 0;
inline constexpr int verdict_no_route = 1;             // code 0
inline constexpr int verdict_prohibited = 2;           // code 1
inline constexpr int verdict_address_unreachable = 4;  // code 3
inline constexpr int verdict_port_unreachable = 5;     // code 4

// Command line (status to exit with, or nothing to carry on).
std::optional<int> parse_options(int argc, char** argv, std::FILE* out, std::FILE* err);
std::optional<int> read_data_size(const char* operand, std::FILE* err);
int read_number(const char* text);
void print_usage(std::FILE* err);

// Giving up privilege: 0, or the status to end with.
int give_up_privilege();

// Set-up steps after the options: 0, or the status to end with.
int resolve_target(const char* host);
int allocate_probe();
int configure_sockets();
int choose_source(const sockaddr_in6& route_probe);
int bind_sockets();
void print_banner();

// Probes, waiting and time.
void emit_probe(std::uint32_t probe_no, int hop_limit);
int await_reply(int fd, sockaddr_in6& sender, bool first_wait);
double elapsed_ms(const timeval& sent, const timeval& received);

// Replies.
int match_reply(std::span<const std::uint8_t> msg, std::uint32_t awaited, timeval& sent);
void dump_message(std::FILE* out, std::span<const std::uint8_t> msg);
void show_hop_address(const sockaddr_in6& sender);
const char* icmp6_type_label(std::uint8_t type);

// The loop.
struct probe_answer {
    int verdict = verdict_none;
    sockaddr_in6 responder{};
    timeval sent{};
    timeval received{};
};
bool collect_reply(std::uint32_t awaited, probe_answer& answer);
[[noreturn]] void run_hops();

// Numeric form of an IPv6 address.
const char* numeric_address(const in6_addr& addr, std::array<char, numeric_buf_size>& buf);

}  // namespace hopscan6

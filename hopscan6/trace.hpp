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
inline constexpr int min_data_size = 16;       // the probe header alone
inline constexpr int data_size_limit = 65535;  // first size refused
inline constexpr std::size_t reply_buf_size = 512;
inline constexpr std::size_t name_buf_size = 1025;
inline constexpr std::size_t numeric_buf_size = 64;
inline constexpr int max_in_flight_limit = 64;  // most probes -N lets out at once

// Command-line settings; read-only once the options are parsed.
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
    const char* src_addr = nullptr;
    const char* device_name = nullptr;
};

// Verdicts of match_reply. Destination Unreachable gives its code + 1.
inline constexpr int verdict_time_exceeded = -1;
inline constexpr int verdict_none = 0;
inline constexpr int verdict_no_route = 1;             // code 0
inline constexpr int verdict_prohibited = 2;           // code 1
inline constexpr int verdict_address_unreachable = 4;  // code 3
inline constexpr int verdict_port_unreachable = 5;     // code 4

// How sending one probe went. Told when the probe's turn on its hop line
// comes, so that it stands where it would with one probe at a time.
struct send_report {
    bool hop_limit_refused = false;  // nothing was sent; the run ends there
    int error = 0;                   // errno of a failed send, 0 if none
    long result = 0;                 // what the send returned
    bool complete = true;            // all data_size bytes went out
};

enum class probe_phase : std::uint8_t { waiting, answered, lost };

// One probe that was sent and whose line is not yet printed.
struct probe_record {
    std::uint32_t seq = 0;
    int hop = 0;
    int index = 0;  // its place on the hop line, from 0
    probe_phase phase = probe_phase::waiting;
    timespec deadline{};  // monotonic: past this it is lost
    send_report sending{};
    bool reported = false;  // the send report is printed
    int verdict = verdict_none;
    sockaddr_in6 responder{};
    timeval sent{};  // the stamp its quote carried back
    timeval received{};
};

// The probe numbers now awaited: those of [first, first + max_in_flight_limit)
// whose bit is set.
static_assert(max_in_flight_limit <= 64, "one bit of the mask per probe in flight");
struct awaited_probes {
    std::uint32_t first = 0;
    std::uint64_t open = 0;

    static awaited_probes only(std::uint32_t seq) { return {seq, 1}; }
    bool contains(std::uint32_t seq) const
    {
        std::uint32_t i = seq - first;
        return i < static_cast<std::uint32_t>(max_in_flight_limit) && ((open >> i) & 1u) != 0;
    }
};

// When a message came: the time of day for the probe's time, and the
// monotonic clock for its deadline.
struct reply_arrival {
    timeval received{};
    timespec monotonic{};
};

// Run state, one instance for the life of the process.
struct trace_state {
    int icmp_fd = -1;
    int udp_fd = -1;
    std::uint32_t probe_id = 0;
    std::uint16_t source_port = 0;  // of udp_fd, given by the system at bind
    std::uint32_t probe_seq = 0;
    sockaddr_in6 target{};
    sockaddr_in6 source_addr{};
    std::array<char, name_buf_size> target_name{};
    std::span<std::uint8_t> probe_buf;
    std::array<std::uint8_t, reply_buf_size> reply_buf{};
    timeval reply_timeout{};
    // The probes sent and not yet printed, at the slot of their number
    // modulo the limit: never more than max_in_flight of them.
    std::array<probe_record, max_in_flight_limit> in_flight{};
    std::uint32_t first_unprinted = 1;  // the probe whose result is printed next
    int send_hop = 1;                   // where the next probe goes
    int send_index = 0;
    bool sending_stopped = false;  // a hop limit was refused
    // How many probes' answers the ICMPv6 socket's receive queue holds;
    // fewer than -N asks only where the system gives no more room.
    int in_flight_room = max_in_flight_limit;
};

extern trace_settings settings;
extern trace_state state;

// The standard streams. Descriptors 0 to 2 open before any socket: 0, or
// the status to end with. Writes to standard output go through print_to so
// that a failed one is kept; finish ends the run, with status 1 and a
// message if the trace could not be written.
int open_standard_descriptors();
void print_to(std::FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool flush_output();
[[noreturn]] void finish(int status);

// Command line (status to exit with, or nothing to carry on).
std::optional<int> parse_options(int argc, char** argv, std::FILE* out, std::FILE* err);
std::optional<int> read_data_size(const char* operand, std::FILE* err);
int read_number(const char* text);
std::uint16_t read_port(const char* text);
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
send_report emit_probe(std::uint32_t probe_no, int hop_limit);
void tell_send_report(const send_report& report);
int await_reply(int fd, sockaddr_in6& sender, const timespec& deadline, reply_arrival& arrival);
double elapsed_ms(const timeval& sent, const timeval& received);
timespec monotonic_now();
bool is_past(const timespec& deadline, const timespec& now);

// Replies. A match names the probe answered in `seq`.
int match_reply(std::span<const std::uint8_t> msg, const awaited_probes& awaited,
                std::uint32_t& seq, timeval& sent);
void dump_message(std::FILE* out, std::span<const std::uint8_t> msg);
void show_hop_address(const sockaddr_in6& sender);
const char* icmp6_type_label(std::uint8_t type);

// The loop: probes out in hop order, replies in any order, lines in hop order.
probe_record& record_of(std::uint32_t seq);
awaited_probes awaited_now();
void send_due_probes();
void take_replies();
void print_ready();
[[noreturn]] void run_hops();

// Numeric form of an IPv6 address.
const char* numeric_address(const in6_addr& addr, std::array<char, numeric_buf_size>& buf);

}  // namespace hopscan6

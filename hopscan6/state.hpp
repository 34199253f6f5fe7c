// The run state, one process-wide record for the life of the process, and
// the records of the probes in flight that it holds.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <span>

#include "settings.hpp"
#include "verdict.hpp"

namespace hopscan6 {

inline constexpr std::size_t reply_buf_size = 512;
inline constexpr std::size_t name_buf_size = 1025;
inline constexpr std::size_t numeric_buf_size = 64;
inline constexpr std::size_t echo_header_size = 8;  // type, code, checksum, identifier, sequence
// Probes sent and not yet printed: those waiting for their answer, and
// those answered whose responder's name is still being looked up.
inline constexpr std::size_t probe_ring_size = 256;
inline constexpr int no_lookup = -1;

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
    hopscan6::verdict verdict = hopscan6::verdict::none;
    sockaddr_in6 responder{};
    timeval sent{};  // the stamp its quote carried back
    timeval received{};
    int lookup = no_lookup;  // of the responder's name
};

// The probe numbers now awaited: those of [first, first + max_in_flight_limit)
// whose bit is set. No probe is sent that lies as far as that from the
// earliest one still waiting.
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
    const char* target_given = nullptr;  // the host operand as typed
    std::span<std::uint8_t> probe_buf;
    // With -I the Echo Request: its 8-byte header, then probe_buf.
    std::span<std::uint8_t> echo_buf;
    std::array<std::uint8_t, reply_buf_size> reply_buf{};
    // The probes sent and not yet printed, at the slot of their number
    // modulo the ring's size; no more than max_in_flight of them not yet
    // counted towards the end of the trace.
    std::array<probe_record, probe_ring_size> in_flight{};
    std::uint32_t first_unprinted = 1;  // the probe whose result is printed next
    // The first probe not yet counted towards the end of the trace, and
    // the hop known to end it (0 while none is): nothing is sent past it.
    std::uint32_t first_unjudged = 1;
    int end_hop = 0;
    int send_hop = 1;  // where the next probe goes
    int send_index = 0;
    bool sending_stopped = false;  // a hop limit was refused
    // When the last Echo Request went out: an ordinary user's are paced.
    timespec last_echo_sent{};
    bool echo_sent = false;
    // How many probes' answers the ICMPv6 socket's receive queue holds;
    // fewer than -N asks only where the system gives no more room.
    int in_flight_room = max_in_flight_limit;
};

extern trace_state state;

}  // namespace hopscan6

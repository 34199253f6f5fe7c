// What travels on the wire and how it is read and written: byte-order aware
// loads and stores, the layout of the ICMP message and of the IPv4 timestamp
// option, the Internet checksum, and the time of day that stamps carry.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace skewprobe {

inline std::uint32_t load_be32(std::span<const std::uint8_t> b, std::size_t at)
{
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

inline void store_be32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// Identifier, sequence number and checksum travel in the machine's own order:
// the peer only echoes them, and the checksum is computed over memory words.
inline std::uint16_t load_host16(std::span<const std::uint8_t> b, std::size_t at)
{
    std::uint16_t v;
    std::memcpy(&v, &b[at], sizeof v);
    return v;
}

inline void store_host16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v)
{
    std::memcpy(&b[at], &v, sizeof v);
}

// ICMP message types.
constexpr std::uint8_t icmp_echo_reply = 0;
constexpr std::uint8_t icmp_echo = 8;
constexpr std::uint8_t icmp_timestamp = 13;
constexpr std::uint8_t icmp_timestamp_reply = 14;

// The 20-byte ICMP message: the probe of both methods (a Timestamp request,
// or an Echo request laid out alike) and the Timestamp Reply. Offsets from
// the start of the ICMP header; the stamps are in network order.
namespace icmp_field {
constexpr std::size_t type = 0;
constexpr std::size_t code = 1;
constexpr std::size_t checksum = 2;
constexpr std::size_t identifier = 4;
constexpr std::size_t sequence = 6;
constexpr std::size_t originate = 8;
constexpr std::size_t receive = 12;
constexpr std::size_t transmit = 16;
}  // namespace icmp_field
constexpr std::size_t icmp_message_size = 20;
// Of an Echo Reply only type, identifier and sequence number are read.
constexpr std::size_t icmp_echo_header_size = 8;

// The received IPv4 header: its length in 32-bit words in the low 4 bits
// of its first byte, its options right after the fixed 20 bytes.
constexpr std::size_t ipv4_fixed_header_size = 20;
constexpr std::size_t ipv4_options_at = ipv4_fixed_header_size;

// The IPv4 Internet Timestamp option with prespecified addresses. Offsets
// from the option's first byte; slot k holds an address at slot_address(k)
// and that host's stamp at slot_stamp(k).
namespace option_field {
constexpr std::size_t type = 0;
constexpr std::size_t length = 1;
constexpr std::size_t pointer = 2;
constexpr std::size_t overflow_flag = 3;  // overflow count high 4 bits, flag low 4
constexpr std::size_t first_slot = 4;
constexpr std::size_t slot_size = 8;
constexpr std::size_t slot_address(std::size_t k)
{
    return first_slot + k * slot_size;
}
constexpr std::size_t slot_stamp(std::size_t k)
{
    return first_slot + k * slot_size + 4;
}
}  // namespace option_field
constexpr std::uint8_t timestamp_option_type = 68;
constexpr std::uint8_t flag_prespecified = 3;
// The pointer counts from 1 at the option type: 5 names slot 0.
constexpr std::size_t first_slot_pointer = option_field::first_slot + 1;

// The Internet checksum (RFC 1071) of the bytes, to be stored unchanged in
// the machine's order; over a message with a correct checksum it gives 0.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// Where the ICMP message starts in a received datagram, or 0 when the IPv4
// header length is impossible or the datagram ends inside the header.
std::size_t icmp_offset(std::span<const std::uint8_t> datagram);
// Whether the ICMP message that starts at `at` carries a correct checksum.
bool icmp_checksum_ok(std::span<const std::uint8_t> datagram, std::size_t at);

// Stamps are milliseconds since midnight UT; the top bit marks a stamp
// that is not in that form.
constexpr std::int64_t ms_per_day = 86400000;
constexpr std::int64_t half_day_ms = 43200000;
constexpr std::uint32_t nonstandard_bit = 0x80000000U;

// A wall-clock reading as milliseconds since midnight UT.
std::int32_t ms_of_day(const timeval& tv);
// One correction by a whole day towards the range [-12 h, +12 h).
std::int64_t into_one_day(std::int64_t difference_ms);
// Whether a stamp is a time of day: below 24 hours.
bool is_time_of_day(std::uint32_t stamp);

}  // namespace skewprobe

// Measuring by ICMP Echo carrying the IPv4 Internet Timestamp option with
// prespecified addresses: both IP layers stamp the datagram on its way.
#pragma once

#include "measurement.hpp"

#include <netinet/in.h>

#include <array>
#include <cstdint>

namespace skewprobe {

constexpr int four_slot_length = 36;   // -o: local, peer, peer, local
constexpr int three_slot_length = 28;  // -o1: local, peer, local

using timestamp_option = std::array<std::uint8_t, four_slot_length>;

// The option as it is installed, `length` (36 or 28) bytes used; the
// addresses are in network order as they stand in the socket addresses.
timestamp_option build_timestamp_option(int length, in_addr local, in_addr peer);

// Probes the peer with Echo requests.
measure_status measure_by_option(run_state& run, const sockaddr_in& peer);

// What a received datagram is to measure_by_option(): an Echo Reply to one
// of our probes with a correct checksum and the timestamp option first in
// its header. Writes the option's own diagnostics to standard error.
reply_verdict judge_echo_reply(const run_state& run, std::span<const std::uint8_t> datagram,
                               const receive_instant& at);

}  // namespace skewprobe

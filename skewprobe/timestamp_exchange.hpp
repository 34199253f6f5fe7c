// Measuring by ICMP Timestamp request and reply.
#pragma once

#include "measurement.hpp"

#include <netinet/in.h>

namespace skewprobe {

// Probes the peer with Timestamp requests.
measure_status measure(run_state& run, const sockaddr_in& peer);

// What a received datagram is to measure(): a Timestamp Reply to one of our
// probes, whole and with a correct checksum, whose round trip could have
// happened and whose stamp is a time of day, is a sample.
reply_verdict judge_timestamp_reply(const run_state& run, std::span<const std::uint8_t> datagram,
                                    const receive_instant& at);

}  // namespace skewprobe

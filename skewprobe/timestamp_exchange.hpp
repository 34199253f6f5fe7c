// Measuring by ICMP Timestamp request and reply.
#pragma once

#include <netinet/in.h>

namespace skewprobe {

// Probes the peer with Timestamp requests; returns a measure_status.
int measure(const sockaddr_in& peer);

}  // namespace skewprobe

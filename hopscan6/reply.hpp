// Which ICMPv6 message answers an awaited probe; the dump of the others;
// printing a responder; names of message types and numeric addresses.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

#include "state.hpp"
#include "verdict.hpp"

namespace hopscan6 {

// A match names the probe answered in `seq` and its send time in `sent`.
verdict match_reply(std::span<const std::uint8_t> msg, const awaited_probes& awaited,
                    std::uint32_t& seq, timeval& sent);
// The same for -M, whose awaited probes are those that `is_awaited` names.
verdict match_reply(std::span<const std::uint8_t> msg, bool (*is_awaited)(std::uint32_t seq),
                    std::uint32_t& seq, timeval& sent);
void dump_message(std::FILE* out, std::span<const std::uint8_t> msg);
// `name` as the resolver gave it (nullptr: none), shown unless -n.
void show_hop_address(const sockaddr_in6& sender, const char* name);
const char* icmp6_type_label(std::uint8_t type);
const char* numeric_address(const in6_addr& addr, std::array<char, numeric_buf_size>& buf);

}  // namespace hopscan6

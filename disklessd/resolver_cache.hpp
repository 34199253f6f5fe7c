// What the resolver said of a name (gethostbyname) or an address
// (gethostbyaddr), kept for daemon_settings.cache_seconds: the lines before
// a client's entry then cost a query once in that time, not once a
// request, and an unknown client costs its queries once. Safe to use from
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace disklessd {

using ipv4_bytes = std::array<unsigned char, 4>;  // network order

// Of a host entry, what the procedures use: its official name and its IPv4
// addresses (the first few).
struct host_answer {
    std::string official_name;
    std::vector<ipv4_bytes> addresses;
};

constexpr std::size_t max_kept_addresses = 16;
// Each table holds at most this many answers; the oldest go first.
constexpr std::size_t max_kept_answers = 65536;

enum class resolve_status {
    known,     // answer holds the entry
    unknown,   // no entry (also: the name server did not answer in time)
    deferred,  // not kept, and this attempt may not ask the resolver
};

// The answer for a host name, from what is kept or else from the resolver
// (which then is kept, unless the cache was emptied meanwhile).
resolve_status host_by_name(const char* name, host_answer& answer);
// The same for an IPv4 address's reverse entry.
resolve_status host_by_address(const ipv4_bytes& address, host_answer& answer);

// Empties both tables (SIGHUP); answers still being looked up are not kept.
void forget_resolver_answers();

// How many answers are kept, names and addresses.
std::size_t kept_resolver_answers();

// For its lifetime, the calling thread's lookups answer only from what is
// kept: a lookup that would have to ask the resolver returns deferred, and
// deferred() tells afterwards that one did.
class cache_only_attempt {
public:
    cache_only_attempt();
    ~cache_only_attempt();
    cache_only_attempt(const cache_only_attempt&) = delete;
    cache_only_attempt& operator=(const cache_only_attempt&) = delete;
    bool deferred() const;
};

// True when the calling thread is in a cache-only attempt that has met a
// lookup it could not answer: what it goes on to find is void.
bool lookup_deferred();

}  // namespace disklessd

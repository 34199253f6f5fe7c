// Calls whose answer waits on the resolver are answered aside, by a few
// worker threads, while the service loop goes on with the calls it can
// answer from the file and what the resolver cache holds. A worker hands
// its answer back to the loop, which alone sends, so that each answer goes
// out once, to the address and port its call came from.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace disklessd {

constexpr std::size_t lookup_workers = 12;
// Of them, those that also look the file's names up after a start; the
// others are kept for calls, however slow the name server is then.
constexpr std::size_t warm_up_workers = 8;
// Calls waiting for a worker beyond this are dropped: the client asks again.
constexpr std::size_t max_waiting_calls = 256;
// A call answered later than this after it came is not answered: its
// client has given up (what its lookups found is kept all the same).
constexpr std::chrono::seconds client_patience{30};

struct aside_call {
    std::vector<char> datagram;  // the call, exactly as received
    sockaddr_storage sender{};
    socklen_t sender_length = 0;
    bool has_arrival = false;  // the address the call came to is known
    in_pktinfo arrival{};
    std::chrono::steady_clock::time_point received;
    std::vector<char> reply;   // the answer, once made; empty: none
    std::uint64_t ticket = 0;  // set by hand_aside: tells this call's answer
};

// Starts the workers; the calling thread's signal mask is theirs. False
// when not one could be started.
bool start_lookup_workers();

enum class handed {
    aside,      // a worker will answer it
    too_many,   // dropped: max_waiting_calls are waiting
    no_worker,  // there are no workers: answer it here
};
// On handed::aside, ticket is the call's.
handed hand_aside(aside_call&& call, std::uint64_t& ticket);

// Readable while answered calls wait to be taken.
int answered_descriptor();
// The calls answered since the last take, reply filled in.
std::vector<aside_call> take_answered();

// Has the workers look every entry's first token up once, when no call
// waits for them, so that what is kept answers the first clients after a
// start.
void start_warm_up();

}  // namespace disklessd

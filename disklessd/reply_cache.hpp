// Retransmissions of calls answered aside (those that waited on the
// resolver, while their clients re-sent them): a call that repeats one
// still being served is dropped, one that repeats a call answered a moment
// ago gets the same reply again (same client address and port, same bytes,
// the transaction id among them). Used by the service loop alone.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace disklessd {

// How long an answer is kept for a repeat of its call.
constexpr std::chrono::seconds repeat_window{6};
// At most this many answers are kept; the oldest go first.
constexpr std::size_t max_kept_replies = 1024;

enum class repeat_status {
    new_call,      // serve it
    being_served,  // a copy is still being served: drop this one
    answered,      // send the kept reply again
};

class reply_cache {
public:
    using clock = std::chrono::steady_clock;

    // Looks the call from sender up; reply receives the kept answer.
    repeat_status look_up(const sockaddr_storage& sender, socklen_t sender_length,
                          std::span<const char> call, std::vector<char>& reply,
                          clock::time_point now);
    // A call handed aside: its copies are dropped until it is answered or
    // given up.
    void mark_being_served(const sockaddr_storage& sender, socklen_t sender_length,
                           std::span<const char> call);
    // The call's answer, kept for repeat_window from now; a call without
    // one (empty) is only no longer being served.
    void keep_answer(const sockaddr_storage& sender, socklen_t sender_length,
                     std::span<const char> call, std::span<const char> reply,
                     clock::time_point now);
    // Forgets the call: given up, its next copy is served afresh.
    void forget(const sockaddr_storage& sender, socklen_t sender_length,
                std::span<const char> call);

    std::size_t kept() const { return answers_.size(); }
    // Nothing kept and nothing being served: every call is new.
    bool empty() const { return answers_.empty() && being_served_.empty(); }

private:
    struct kept_reply {
        std::vector<char> reply;
        clock::time_point until;
    };
    static std::string key_of(const sockaddr_storage& sender, socklen_t sender_length,
                              std::span<const char> call);
    void make_room(clock::time_point now);

    std::unordered_map<std::string, kept_reply> answers_;
    std::deque<std::pair<std::string, clock::time_point>> order_;  // as kept
    std::unordered_map<std::string, int> being_served_;            // copies aside
};

}  // namespace disklessd

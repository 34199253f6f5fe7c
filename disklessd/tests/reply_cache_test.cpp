// Retransmissions: same sender (address and port), same bytes.
#include "reply_cache.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace disklessd;
using clock_type = reply_cache::clock;

// The IPv4 address is copied to the front of a zeroed sockaddr_storage; in_length then tells the
// cache how many of its bytes count. Port and address are in network byte order.
sockaddr_storage sender(const char* address, unsigned short port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_aton(address, &in.sin_addr);
    sockaddr_storage s{};
    std::memcpy(&s, &in, sizeof in);
    return s;
}

constexpr socklen_t in_length = sizeof(sockaddr_in);

// The span only borrows the string's bytes, so a temporary such as std::to_string(i) lasts just
// until the end of the statement that makes the call.
std::span<const char> bytes_of(const std::string& s)
{
    return {s.data(), s.size()};
}

TEST(ReplyCache, ARepeatIsDroppedWhileServedThenGetsTheSameReply)
{
    reply_cache cache;
    auto now = clock_type::now();
    const auto from = sender("198.18.0.10", 1000);
    const std::string call = "call with xid 1";
    const std::string reply = "the reply's bytes";
    std::vector<char> kept;

    // The call passes through three states: new, being served once marked, answered once
    // keep_answer has stored the reply. The time is an argument, so the test can move it on
    // without waiting.
    EXPECT_EQ(cache.look_up(from, in_length, bytes_of(call), kept, now), repeat_status::new_call);
    cache.mark_being_served(from, in_length, bytes_of(call));
    EXPECT_EQ(cache.look_up(from, in_length, bytes_of(call), kept, now),
              repeat_status::being_served);
    cache.keep_answer(from, in_length, bytes_of(call), bytes_of(reply), now);

    // Each case departs from the kept call in one respect only: time, port, address or bytes. The
    // window excludes its end: one millisecond before repeat_window the reply is still given, at
    // exactly repeat_window the call is new.
    struct {
        const char* what;
        sockaddr_storage from;
        std::string call;
        clock_type::duration later;
        repeat_status expected;
    } cases[] = {
        {"the same call", from, call, std::chrono::seconds(1), repeat_status::answered},
        {"just inside the window", from, call, repeat_window - std::chrono::milliseconds(1),
         repeat_status::answered},
        {"after the window", from, call, repeat_window, repeat_status::new_call},
        {"another port", sender("198.18.0.10", 1001), call, {}, repeat_status::new_call},
        {"another address", sender("198.18.0.11", 1000), call, {}, repeat_status::new_call},
        {"other bytes (another xid)", from, "call with xid 2", {}, repeat_status::new_call},
        {"a prefix of the call", from, "call with xid ", {}, repeat_status::new_call},
    };
    for (const auto& c : cases) {
        // Emptied so that a reply left by an earlier case cannot pass for this one's.
        kept.clear();
        EXPECT_EQ(cache.look_up(c.from, in_length, bytes_of(c.call), kept, now + c.later),
                  c.expected)
            << c.what;
        if (c.expected == repeat_status::answered) {
            EXPECT_EQ(std::string(kept.begin(), kept.end()), reply) << c.what;
        }
    }
}

TEST(ReplyCache, ACallWithoutAnAnswerOrGivenUpIsServedAfresh)
{
    reply_cache cache;
    auto now = clock_type::now();
    const auto from = sender("198.18.0.10", 1000);
    const std::string call = "a call";
    std::vector<char> kept;
    cache.mark_being_served(from, in_length, bytes_of(call));
    // An empty answer ends the being-served state without keeping a reply, so the sender's next
    // try is served instead of dropped.
    cache.keep_answer(from, in_length, bytes_of(call), {}, now);
    EXPECT_EQ(cache.look_up(from, in_length, bytes_of(call), kept, now), repeat_status::new_call);
    cache.mark_being_served(from, in_length, bytes_of(call));
    // The other way out of the being-served state: giving the call up. The count of zero below
    // shows that neither way leaves an entry behind.
    cache.forget(from, in_length, bytes_of(call));
    EXPECT_EQ(cache.look_up(from, in_length, bytes_of(call), kept, now), repeat_status::new_call);
    EXPECT_EQ(cache.kept(), 0u);
}

TEST(ReplyCache, HoldsAtMostItsBoundOldestFirst)
{
    reply_cache cache;
    auto now = clock_type::now();
    const auto from = sender("198.18.0.10", 1000);
    std::vector<char> kept;
    // Runs once more than the bound: with a bound of 3 it would store calls 0 to 3, and storing 3
    // would push out 0. The entries share one time, so the oldest is the one stored first.
    for (std::size_t i = 0; i <= max_kept_replies; ++i) {
        cache.keep_answer(from, in_length, bytes_of(std::to_string(i)), bytes_of("r"), now);
    }
    EXPECT_EQ(cache.kept(), max_kept_replies);
    EXPECT_EQ(cache.look_up(from, in_length, bytes_of("0"), kept, now), repeat_status::new_call);
    EXPECT_EQ(cache.look_up(from, in_length, bytes_of(std::to_string(max_kept_replies)), kept, now),
              repeat_status::answered);
}

}  // namespace

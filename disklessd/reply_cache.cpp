/*
 * Recognises repeated calls by a byte-string key made of the sender and the call. Marking a call
 * counts it as being served; keeping its answer or forgetting it takes one count off. Kept answers
 * sit in a map, with a queue of keys and expiry times beside it that decides what is dropped
 * first. Nothing here locks, so all calls must come from one thread.
 */
#include "reply_cache.hpp"

#include <netinet/in.h>

#include <cstring>

namespace disklessd {

std::string reply_cache::key_of(const sockaddr_storage& sender, socklen_t sender_length,
                                std::span<const char> call)
{
    // The address and port as they came, then the call's bytes: equal keys
    // are the same call from the same socket.
    std::string key;
    auto length = static_cast<std::size_t>(sender_length);
    // A reported length may exceed the structure; the clamp keeps the append below inside it.
    if (length > sizeof sender) {
        length = sizeof sender;
    }
    // Only address and port are taken, so differing padding bytes in sockaddr_in cannot make two
    // copies look distinct.
    if (sender.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in from{};
        std::memcpy(&from, &sender, sizeof from);
        key.append(reinterpret_cast<const char*>(&from.sin_addr), sizeof from.sin_addr);
        key.append(reinterpret_cast<const char*>(&from.sin_port), sizeof from.sin_port);
    } else {
        key.append(reinterpret_cast<const char*>(&sender), length);
    }
    key.push_back('\0');
    key.append(call.data(), call.size());
    return key;
}

void reply_cache::make_room(clock::time_point now)
{
    while (!order_.empty()) {
        auto& [key, until] = order_.front();
        if (until > now && answers_.size() < max_kept_replies) {
            return;
        }
        auto found = answers_.find(key);
        // A key kept again has two queue records; the older one's time no longer matches, so the
        // newer answer survives.
        if (found != answers_.end() && found->second.until == until) {
            answers_.erase(found);
        }
        order_.pop_front();
    }
}

repeat_status reply_cache::look_up(const sockaddr_storage& sender, socklen_t sender_length,
                                   std::span<const char> call, std::vector<char>& reply,
                                   clock::time_point now)
{
    if (empty()) {
        return repeat_status::new_call;
    }
    std::string key = key_of(sender, sender_length, call);
    if (being_served_.count(key) != 0) {
        return repeat_status::being_served;
    }
    auto found = answers_.find(key);
    // Expired answers may linger until make_room runs, hence the time check: one kept at 10 s is
    // refused from 16 s on.
    if (found == answers_.end() || found->second.until <= now) {
        return repeat_status::new_call;
    }
    reply = found->second.reply;
    return repeat_status::answered;
}

void reply_cache::mark_being_served(const sockaddr_storage& sender, socklen_t sender_length,
                                    std::span<const char> call)
{
    ++being_served_[key_of(sender, sender_length, call)];
}

void reply_cache::keep_answer(const sockaddr_storage& sender, socklen_t sender_length,
                              std::span<const char> call, std::span<const char> reply,
                              clock::time_point now)
{
    forget(sender, sender_length, call);
    // A call without an answer is served afresh when it comes again: the
    // file may have gained its entry meanwhile.
    if (reply.empty()) {
        return;
    }
    // Room comes before the insert: 1024 kept answers shrink to 1023, then grow back to 1024.
    make_room(now);
    std::string key = key_of(sender, sender_length, call);
    clock::time_point until = now + repeat_window;
    kept_reply& slot = answers_[key];
    slot.reply.assign(reply.begin(), reply.end());
    slot.until = until;
    // Moving the key is left until last, since the map lookup above still needs it.
    order_.emplace_back(std::move(key), until);
}

void reply_cache::forget(const sockaddr_storage& sender, socklen_t sender_length,
                         std::span<const char> call)
{
    auto found = being_served_.find(key_of(sender, sender_length, call));
    // Forgetting an unmarked call changes nothing.
    if (found != being_served_.end() && --found->second <= 0) {
        being_served_.erase(found);
    }
}

}  // namespace disklessd

#include "resolver_cache.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "settings.hpp"

namespace disklessd {

namespace {

using clock = std::chrono::steady_clock;

struct kept_answer {
    bool known = false;
    host_answer answer;
    clock::time_point until;
};

// One table: answers by key, and the keys in the order they were kept,
// which with one keeping time is also the order they expire in.
struct answer_table {
    std::unordered_map<std::string, kept_answer> answers;
    std::deque<std::pair<std::string, clock::time_point>> order;
};

struct resolver_cache {
    std::mutex lock;
    answer_table by_name;
    answer_table by_address;
    // Counts the emptyings: a lookup begun before one is not kept after it.
    unsigned long generation = 0;
};

// Never destroyed: lookups aside may still be running when the process
// ends.
resolver_cache& cache()
{
    static resolver_cache* const the_cache = new resolver_cache;
    return *the_cache;
}

thread_local bool cache_only = false;
thread_local bool deferred_lookup = false;

// Drops what has expired, and the oldest when the table is full.
void make_room(answer_table& table, clock::time_point now)
{
    while (!table.order.empty()) {
        auto& [key, until] = table.order.front();
        bool expired = until <= now;
        if (!expired && table.answers.size() < max_kept_answers) {
            return;
        }
        auto found = table.answers.find(key);
        // A key kept again since has a later time: that record stands.
        if (found != table.answers.end() && found->second.until == until) {
            table.answers.erase(found);
        }
        table.order.pop_front();
    }
}

// Finds a kept answer still in time. Called with the lock held.
bool find_kept(answer_table& table, const std::string& key, clock::time_point now,
               resolve_status& status, host_answer& answer)
{
    auto found = table.answers.find(key);
    if (found == table.answers.end() || found->second.until <= now) {
        return false;
    }
    status = found->second.known ? resolve_status::known : resolve_status::unknown;
    if (found->second.known) {
        answer = found->second.answer;
    }
    return true;
}

void keep(answer_table& table, const std::string& key, bool known, const host_answer& answer,
          unsigned long asked_generation)
{
    if (daemon_settings.cache_seconds <= 0) {
        return;
    }
    resolver_cache& c = cache();
    std::lock_guard<std::mutex> held(c.lock);
    if (c.generation != asked_generation) {
        return;
    }
    clock::time_point now = clock::now();
    make_room(table, now);
    clock::time_point until = now + std::chrono::seconds(daemon_settings.cache_seconds);
    kept_answer& slot = table.answers[key];
    slot.known = known;
    slot.answer = known ? answer : host_answer{};
    slot.until = until;
    table.order.emplace_back(key, until);
}

// Copies what the procedures use out of a host entry.
bool take_entry(const hostent* entry, host_answer& answer)
{
    if (entry == nullptr || entry->h_name == nullptr) {
        return false;
    }
    answer.official_name = entry->h_name;
    answer.addresses.clear();
    if (entry->h_addrtype == AF_INET && entry->h_length == 4) {
        for (char** a = entry->h_addr_list; *a != nullptr; ++a) {
            if (answer.addresses.size() == max_kept_addresses) {
                break;
            }
            ipv4_bytes bytes{};
            std::memcpy(bytes.data(), *a, bytes.size());
            answer.addresses.push_back(bytes);
        }
    }
    return true;
}

// The work space of the reentrant lookups: grown while they ask for more,
// up to a bound no real entry reaches.
constexpr std::size_t first_lookup_space = 1024;
constexpr std::size_t most_lookup_space = 1 << 20;

template <typename Ask>
bool ask_resolver(Ask ask, host_answer& answer)
{
    std::vector<char> space(first_lookup_space);
    for (;;) {
        hostent entry{};
        hostent* result = nullptr;
        int h_error = 0;
        int status = ask(&entry, space.data(), space.size(), &result, &h_error);
        if (status == ERANGE && space.size() < most_lookup_space) {
            space.resize(space.size() * 2);
            continue;
        }
        return status == 0 && take_entry(result, answer);
    }
}

template <typename Ask>
resolve_status resolve(answer_table resolver_cache::*table, const std::string& key, Ask ask,
                       host_answer& answer)
{
    resolver_cache& c = cache();
    unsigned long generation = 0;
    {
        std::lock_guard<std::mutex> held(c.lock);
        resolve_status status = resolve_status::unknown;
        if (find_kept(c.*table, key, clock::now(), status, answer)) {
            return status;
        }
        generation = c.generation;
    }
    if (cache_only) {
        deferred_lookup = true;
        return resolve_status::deferred;
    }
    bool known = ask_resolver(ask, answer);
    keep(c.*table, key, known, answer, generation);
    return known ? resolve_status::known : resolve_status::unknown;
}

}  // namespace

resolve_status host_by_name(const char* name, host_answer& answer)
{
    return resolve(
        &resolver_cache::by_name, name,
        [name](hostent* entry, char* space, std::size_t size, hostent** result, int* h_error) {
            return gethostbyname_r(name, entry, space, size, result, h_error);
        },
        answer);
}

resolve_status host_by_address(const ipv4_bytes& address, host_answer& answer)
{
    std::string key(reinterpret_cast<const char*>(address.data()), address.size());
    return resolve(
        &resolver_cache::by_address, key,
        [&address](hostent* entry, char* space, std::size_t size, hostent** result, int* h_error) {
            return gethostbyaddr_r(address.data(), static_cast<socklen_t>(address.size()), AF_INET,
                                   entry, space, size, result, h_error);
        },
        answer);
}

void forget_resolver_answers()
{
    resolver_cache& c = cache();
    std::lock_guard<std::mutex> held(c.lock);
    c.by_name = answer_table{};
    c.by_address = answer_table{};
    ++c.generation;
}

std::size_t kept_resolver_answers()
{
    resolver_cache& c = cache();
    std::lock_guard<std::mutex> held(c.lock);
    return c.by_name.answers.size() + c.by_address.answers.size();
}

cache_only_attempt::cache_only_attempt()
{
    cache_only = true;
    deferred_lookup = false;
}

cache_only_attempt::~cache_only_attempt()
{
    cache_only = false;
    deferred_lookup = false;
}

bool cache_only_attempt::deferred() const
{
    return deferred_lookup;
}

bool lookup_deferred()
{
    return cache_only && deferred_lookup;
}

}  // namespace disklessd

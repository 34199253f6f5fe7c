#include "aside_lookups.hpp"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "call_datagram.hpp"
#include "descriptor.hpp"
#include "params_file.hpp"
#include "resolver_cache.hpp"

namespace disklessd {

namespace {

struct worker_pool {
    std::mutex lock;
    std::condition_variable work_came;
    std::deque<aside_call> waiting;
    std::vector<aside_call> answered;
    descriptor answered_fd;  // an eventfd: readable while answers wait
    std::size_t workers = 0;
    std::uint64_t last_ticket = 0;
    // The file's names still to be looked up once, by idle workers: no
    // thread of its own comes and goes while the daemon may be ending.
    std::vector<std::string> warm_up_names;
    std::size_t next_warm_up = 0;
};

// Never destroyed: workers may be inside a lookup when the process ends.
worker_pool& pool()
{
    static worker_pool* const the_pool = new worker_pool;
    return *the_pool;
}

void tell_answered(int fd)
{
    std::uint64_t one = 1;
    // A full counter still reads as readable: nothing is lost.
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void serve_aside(bool warms_up)
{
    worker_pool& p = pool();
    std::array<char, datagram_size> reply{};
    host_answer answer;
    for (;;) {
        aside_call call;
        std::string warm_up_name;
        {
            std::unique_lock<std::mutex> held(p.lock);
            auto warm_up_left = [&p, warms_up] {
                return warms_up && p.next_warm_up < p.warm_up_names.size();
            };
            p.work_came.wait(held, [&] { return !p.waiting.empty() || warm_up_left(); });
            // Calls first: a client waits for them.
            if (p.waiting.empty()) {
                warm_up_name = std::move(p.warm_up_names[p.next_warm_up++]);
                if (p.next_warm_up == p.warm_up_names.size()) {
                    p.warm_up_names = {};
                    p.next_warm_up = 0;
                }
            } else {
                call = std::move(p.waiting.front());
                p.waiting.pop_front();
            }
        }
        if (!warm_up_name.empty()) {
            host_by_name(warm_up_name.c_str(), answer);
            continue;
        }
        std::size_t length = answer_datagram(call.datagram, reply);
        call.reply.assign(reply.data(), reply.data() + length);
        {
            std::lock_guard<std::mutex> held(p.lock);
            p.answered.push_back(std::move(call));
        }
        tell_answered(p.answered_fd.get());
    }
}

// The name service loads its configuration and modules at the first
// lookup, and not every module does that safely in two threads at once:
// one lookup here, before there are threads, does it.
void load_name_service()
{
    hostent entry{};
    hostent* result = nullptr;
    std::array<char, 1024> space{};
    int h_error = 0;
    gethostbyname_r("localhost", &entry, space.data(), space.size(), &result, &h_error);
}

}  // namespace

bool start_lookup_workers()
{
    load_name_service();
    worker_pool& p = pool();
    p.answered_fd = descriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (p.answered_fd.get() < 0) {
        return false;
    }
    for (std::size_t i = 0; i < lookup_workers; ++i) {
        try {
            std::thread(serve_aside, i < warm_up_workers).detach();
            ++p.workers;
        } catch (const std::system_error&) {
            break;
        }
    }
    return p.workers > 0;
}

handed hand_aside(aside_call&& call, std::uint64_t& ticket)
{
    worker_pool& p = pool();
    {
        std::lock_guard<std::mutex> held(p.lock);
        if (p.workers == 0) {
            return handed::no_worker;
        }
        if (p.waiting.size() >= max_waiting_calls) {
            return handed::too_many;
        }
        call.ticket = ++p.last_ticket;
        ticket = call.ticket;
        p.waiting.push_back(std::move(call));
    }
    p.work_came.notify_one();
    return handed::aside;
}

int answered_descriptor()
{
    return pool().answered_fd.get();
}

std::vector<aside_call> take_answered()
{
    worker_pool& p = pool();
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = read(p.answered_fd.get(), &count, sizeof count);
    std::vector<aside_call> taken;
    std::lock_guard<std::mutex> held(p.lock);
    taken.swap(p.answered);
    return taken;
}

void start_warm_up()
{
    std::vector<std::string> names;
    if (!entry_names(names) || names.empty()) {
        return;
    }
    worker_pool& p = pool();
    {
        std::lock_guard<std::mutex> held(p.lock);
        if (p.workers == 0) {
            return;  // no workers, no warm-up: the first clients pay
        }
        p.warm_up_names = std::move(names);
        p.next_warm_up = 0;
    }
    p.work_came.notify_all();
}

}  // namespace disklessd

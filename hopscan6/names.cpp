// Responders' names, looked up aside.
//
// The main thread asks for a name when an answer lands on its probe and
// prints the probe once the name is known; up to lookups_at_once threads
// take the lookups in the order asked and wake the main thread through an
// eventfd when one ends. A lookup stays in its slot while a probe waiting
// to be printed holds it, and after that, for the probes of the same hop
// still to come, until its slot is needed again. Without a thread, or
// without the eventfd, a name is looked up at once where it is asked for.
#include "names.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "reply.hpp"

namespace hopscan6 {

namespace {

enum class lookup_phase : std::uint8_t { unused, queued, running, done };

struct name_lookup {
    lookup_phase phase = lookup_phase::unused;
    int hop = 0;
    in6_addr addr{};
    int holders = 0;  // probes not yet printed that show this name
    std::array<char, name_buf_size> name{};
};

// Everything the lookup threads share with the main thread, under `lock`.
struct name_service {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    std::array<name_lookup, lookup_slots> slots{};
    std::array<int, lookup_slots> queue{};  // slots to look up, oldest first
    std::size_t queue_head = 0;
    std::size_t queued = 0;
    int workers = 0;
    int idle = 0;
    int pending = 0;  // queued or running
    int wakeup_fd = -1;
    bool set_up = false;
};
name_service service;

class held_lock {
public:
    explicit held_lock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~held_lock() { pthread_mutex_unlock(&m_); }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;

private:
    pthread_mutex_t& m_;
};

void wake_main_thread()
{
    std::uint64_t one = 1;
    // A full counter already wakes it; nothing else can fail here.
    (void)!write(service.wakeup_fd, &one, sizeof one);
}

// Called with the lock held: the slot's lookup has ended with `name`.
void settle(name_lookup& slot, const std::array<char, name_buf_size>& name)
{
    slot.name = name;
    slot.phase = lookup_phase::done;
    --service.pending;
}

void* lookup_thread(void*)
{
    held_lock held(service.lock);
    for (;;) {
        while (service.queued == 0) {
            ++service.idle;
            pthread_cond_wait(&service.work, &service.lock);
            --service.idle;
        }
        name_lookup& slot =
            service.slots[static_cast<std::size_t>(service.queue[service.queue_head])];
        service.queue_head = (service.queue_head + 1) % service.queue.size();
        --service.queued;
        slot.phase = lookup_phase::running;
        in6_addr addr = slot.addr;
        std::array<char, name_buf_size> name{};
        pthread_mutex_unlock(&service.lock);
        look_up_name(addr, name);
        pthread_mutex_lock(&service.lock);
        settle(slot, name);
        wake_main_thread();
    }
    return nullptr;
}

// Called with the lock held: one more thread where every one is busy,
// as long as there may be more. False when none could be started.
bool add_thread_if_busy()
{
    if (service.queued <= static_cast<std::size_t>(service.idle))
        return true;
    if (service.workers >= lookups_at_once)
        return true;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return service.workers > 0;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, lookup_thread, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (started)
        ++service.workers;
    return started || service.workers > 0;
}

// Called with the lock held: the slot for a new lookup. One is always
// there: a slot still queued or running is held by a probe not yet
// printed, and there are no more of those than slots.
int free_slot()
{
    int found = no_lookup;
    for (std::size_t i = 0; i < service.slots.size(); ++i) {
        const name_lookup& s = service.slots[i];
        if (s.phase == lookup_phase::unused)
            return static_cast<int>(i);
        // Of the ended lookups no probe holds, the one of the earliest hop.
        if (s.phase == lookup_phase::done && s.holders == 0 &&
            (found == no_lookup || s.hop < service.slots[static_cast<std::size_t>(found)].hop))
            found = static_cast<int>(i);
    }
    return found;
}

}  // namespace

void look_up_name(const in6_addr& addr, std::array<char, name_buf_size>& name)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = addr;
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name.data(),
                    static_cast<socklen_t>(name.size()), nullptr, 0, NI_NAMEREQD) == 0)
        return;
    std::array<char, numeric_buf_size> numeric{};
    std::memcpy(name.data(), numeric_address(addr, numeric), numeric_buf_size);
}

int ask_name(int hop, const in6_addr& addr)
{
    held_lock held(service.lock);
    if (!service.set_up) {
        service.set_up = true;
        service.wakeup_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    for (std::size_t i = 0; i < service.slots.size(); ++i) {
        name_lookup& s = service.slots[i];
        if (s.phase != lookup_phase::unused && s.hop == hop &&
            std::memcmp(&s.addr, &addr, sizeof addr) == 0) {
            ++s.holders;
            return static_cast<int>(i);
        }
    }
    int id = free_slot();
    if (id == no_lookup)
        return no_lookup;  // cannot be; the caller shows the address alone
    name_lookup& slot = service.slots[static_cast<std::size_t>(id)];
    slot.hop = hop;
    slot.addr = addr;
    slot.holders = 1;
    slot.phase = lookup_phase::queued;
    ++service.pending;
    service.queue[(service.queue_head + service.queued) % service.queue.size()] = id;
    ++service.queued;
    if (service.wakeup_fd >= 0 && add_thread_if_busy()) {
        pthread_cond_signal(&service.work);
        return id;
    }
    // No thread to hand it to: the lookup is done here, as it comes.
    --service.queued;
    std::array<char, name_buf_size> name{};
    look_up_name(addr, name);
    settle(slot, name);
    return id;
}

const char* known_name(int lookup)
{
    if (lookup == no_lookup)
        return nullptr;
    held_lock held(service.lock);
    const name_lookup& slot = service.slots[static_cast<std::size_t>(lookup)];
    return slot.phase == lookup_phase::done ? slot.name.data() : nullptr;
}

void drop_name(int lookup)
{
    if (lookup == no_lookup)
        return;
    held_lock held(service.lock);
    --service.slots[static_cast<std::size_t>(lookup)].holders;
}

bool names_pending()
{
    held_lock held(service.lock);
    return service.pending > 0;
}

int name_wakeup_fd()
{
    held_lock held(service.lock);
    return service.wakeup_fd;
}

void clear_name_wakeups()
{
    std::uint64_t count = 0;
    int fd = name_wakeup_fd();
    if (fd >= 0)
        (void)!read(fd, &count, sizeof count);
}

}  // namespace hopscan6

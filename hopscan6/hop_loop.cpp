// The loop over hops and probes: one output line per hop.
//
// Up to max_in_flight probes are out at once, sent in hop order; each waits
// wait_secs from its own sending. Answers may come in any order and land on
// their own probe's record; the lines are printed in hop order, each probe's
// part as soon as it and every probe before it are settled and its
// responder's name is known. The names are looked up aside (names.cpp):
// probes go on being sent, and answers read, while they come. The trace
// ends at the first hop that the settled probes show to end it, whether
// or not its line is printed yet; no probe goes past it. With one probe in
// flight and -n this is the plain loop: send, wait, print, next.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hop_loop.hpp"
#include "json_report.hpp"
#include "names.hpp"
#include "output.hpp"
#include "probe.hpp"
#include "reply.hpp"
#include "settings.hpp"
#include "state.hpp"

namespace hopscan6 {

namespace {

// The line being printed: reset at the start of every hop.
struct hop_tally {
    bool open = false;  // its hop number is out
    // The responder last shown on the line; nothing before the first, so
    // that one answering from :: is shown like any other.
    bool shown_any = false;
    in6_addr last_shown{};
    int reached = 0;
    int unreach_count = 0;
};
hop_tally line;
// The same count for the hop whose probes are being judged as they settle.
hop_tally judged;

// Probes sent and not yet printed; numbers run on across 2^32.
std::uint32_t unprinted()
{
    return state.probe_seq + 1 - state.first_unprinted;
}

// How the probe's result adds to its hop's count of marks and arrivals.
void count_result(hop_tally& tally, const probe_record& p)
{
    if (p.phase != probe_phase::answered)
        return;
    if (p.verdict == verdict::no_route || p.verdict == verdict::prohibited ||
        p.verdict == verdict::address_unreachable)
        ++tally.unreach_count;
    if (p.verdict == verdict::port_unreachable || p.verdict == verdict::echo_reply)
        ++tally.reached;
}

// The destination answered, or enough probes of the hop were marked.
bool ends_trace(const hop_tally& tally)
{
    return tally.reached > 0 ||
           (tally.unreach_count > 0 && tally.unreach_count >= settings.nprobes - 1);
}

// Counts the probes settled in hop order, and notes the hop that ends the
// trace once all of its probes are settled. A responder's name is asked
// for here, not as its answer comes: no lookup is spent on a probe past
// the end, and none starts before the trace without names could have
// printed its probe.
void judge_settled()
{
    while (state.end_hop == 0 && state.probe_seq + 1 - state.first_unjudged > 0) {
        probe_record& p = record_of(state.first_unjudged);
        if (p.phase == probe_phase::waiting)
            return;
        if (p.phase == probe_phase::answered && !settings.numeric_only)
            p.lookup = ask_name(p.hop, p.responder.sin6_addr);
        count_result(judged, p);
        ++state.first_unjudged;
        if (p.index + 1 < settings.nprobes)
            continue;
        if (ends_trace(judged))
            state.end_hop = p.hop;
        judged = hop_tally{};
    }
}

// The earliest probe still waiting, or none.
const probe_record* oldest_waiting()
{
    for (std::uint32_t seq = state.first_unprinted, left = unprinted(); left > 0; ++seq, --left)
        if (record_of(seq).phase == probe_phase::waiting)
            return &record_of(seq);
    return nullptr;
}

// Probes sent and not yet counted towards the end of the trace: those
// waiting, and those settled behind one still waiting. These are what -N
// keeps out at once, as with -n; an answered probe whose line waits only
// for its responder's name holds no place.
std::uint32_t unjudged()
{
    return state.probe_seq + 1 - state.first_unjudged;
}

// Whether one more probe may go out now, leaving aside the pace of an
// ordinary user's Echo Requests.
bool window_open()
{
    if (state.sending_stopped || state.send_hop > settings.max_ttl ||
        (state.end_hop != 0 && state.send_hop > state.end_hop))
        return false;
    if (unprinted() >= probe_ring_size)
        return false;
    if (unjudged() >=
        static_cast<std::uint32_t>(std::min(settings.max_in_flight, state.in_flight_room)))
        return false;
    const probe_record* oldest = oldest_waiting();
    return !oldest || state.probe_seq + 1 - oldest->seq < max_in_flight_limit;
}

const char* mark_of(verdict v)
{
    switch (v) {
    case verdict::no_route:
        return " !N";
    case verdict::prohibited:
        return " !S";
    case verdict::address_unreachable:
        return " !H";
    default:
        return "";
    }
}

// Probes still waiting whose time was up before `now`.
void expire_probes(const timespec& now)
{
    for (std::uint32_t seq = state.first_unprinted, left = unprinted(); left > 0; ++seq, --left) {
        probe_record& p = record_of(seq);
        if (p.phase == probe_phase::waiting && is_past(p.deadline, now))
            p.phase = probe_phase::lost;
    }
}

// The waiting probe whose time runs out first, or none.
probe_record* earliest_waiting()
{
    probe_record* earliest = nullptr;
    for (std::uint32_t seq = state.first_unprinted, left = unprinted(); left > 0; ++seq, --left) {
        probe_record& p = record_of(seq);
        if (p.phase == probe_phase::waiting &&
            (!earliest || is_past(p.deadline, earliest->deadline)))
            earliest = &p;
    }
    return earliest;
}

// The name to show for the answered probe p, or nullptr with -n; false
// while it is still being looked up.
bool name_of(const probe_record& p, const char*& name)
{
    name = nullptr;
    if (settings.numeric_only || p.phase != probe_phase::answered || p.lookup == no_lookup)
        return true;
    name = known_name(p.lookup);
    return name != nullptr;
}

void print_result(const probe_record& p, const char* name)
{
    count_result(line, p);
    if (settings.json) {
        json_probe(p, name);
        return;
    }
    if (p.phase == probe_phase::lost) {
        print_to(stdout, " *");
        return;
    }
    if (!line.shown_any ||
        std::memcmp(&p.responder.sin6_addr, &line.last_shown, sizeof line.last_shown) != 0) {
        show_hop_address(p.responder, name);
        line.last_shown = p.responder.sin6_addr;
        line.shown_any = true;
    }
    print_to(stdout, "  %g ms", elapsed_ms(p.sent, p.received));
    print_to(stdout, "%s", mark_of(p.verdict));
}

}  // namespace

probe_record& record_of(std::uint32_t seq)
{
    return state.in_flight[seq % probe_ring_size];
}

awaited_probes awaited_now()
{
    const probe_record* oldest = oldest_waiting();
    if (!oldest)
        return {state.first_unprinted, 0};
    awaited_probes awaited{oldest->seq, 0};
    for (std::uint32_t i = 0, left = state.probe_seq + 1 - oldest->seq;
         i < max_in_flight_limit && i < left; ++i)
        if (record_of(oldest->seq + i).phase == probe_phase::waiting)
            awaited.open |= std::uint64_t{1} << i;
    return awaited;
}

// Sends, in hop order, as many probes as the window of max_in_flight
// probes not yet counted towards the end allows; none past max_ttl or the
// hop known to end the trace, none after a refused hop limit, and an
// ordinary user's Echo Requests no faster than their pace.
void send_due_probes()
{
    judge_settled();
    while (window_open()) {
        timespec now = monotonic_now();
        if (next_send_time(now))
            return;
        std::uint32_t seq = ++state.probe_seq;
        probe_record& p = record_of(seq);
        p = probe_record{};
        p.seq = seq;
        p.hop = state.send_hop;
        p.index = state.send_index;
        p.sending = emit_probe(seq, p.hop);
        p.deadline = monotonic_now();
        note_probe_sent(p.deadline);
        p.deadline.tv_sec += settings.wait_secs;
        if (p.sending.hop_limit_refused) {
            p.phase = probe_phase::lost;
            state.sending_stopped = true;
        }
        if (++state.send_index == settings.nprobes) {
            state.send_index = 0;
            ++state.send_hop;
        }
    }
}

// One wait, up to the first deadline of the probes in flight or the time
// the pace lets the next probe out, and what the message that came means;
// a name that came in ends the wait too. A message also tells the time:
// every probe whose time was up before it came is lost, so a stream of
// messages never holds a probe beyond its wait.
void take_replies()
{
    probe_record* next = earliest_waiting();
    timespec now = monotonic_now();
    std::optional<timespec> until;
    if (next)
        until = next->deadline;
    std::optional<timespec> send_at = window_open() ? next_send_time(now) : std::nullopt;
    bool for_probe = next != nullptr;
    if (send_at && (!until || is_past(*send_at, *until))) {
        until = send_at;
        for_probe = false;
    }
    if (!until && !names_pending())
        return;
    sockaddr_in6 sender{};
    reply_arrival arrival;
    bool woken = false;
    int n = await_reply_or_wakeup(state.icmp_fd, name_wakeup_fd(), sender,
                                  until ? &*until : nullptr, arrival, woken);
    if (woken)
        clear_name_wakeups();
    if (n == 0) {
        // Nothing in the time left, or the wait failed: either way a probe
        // whose wait this was is lost, and with it any other whose time is
        // up. A name, or the pace, ends the wait early without a loss.
        if (for_probe && !woken)
            next->phase = probe_phase::lost;
        expire_probes(monotonic_now());
        return;
    }
    expire_probes(arrival.monotonic);
    if (n < 0)
        return;
    auto msg = std::span<const std::uint8_t>(state.reply_buf.data(), static_cast<std::size_t>(n));
    std::uint32_t seq = 0;
    timeval sent{};
    verdict v = match_reply(msg, awaited_now(), seq, sent);
    if (v == verdict::none)
        return;
    probe_record& p = record_of(seq);
    p.phase = probe_phase::answered;
    p.verdict = v;
    p.responder = sender;
    p.sent = sent;
    p.received = arrival.received;
    judge_settled();
}

// Prints what is settled, in hop order, and gives the status to end with
// at the end of the trace (the hop where the destination answered or
// enough probes were marked, or hop max_ttl) or when the trace cannot go on
// (a refused hop limit, a failed write).
std::optional<exit_status> print_ready()
{
    judge_settled();
    while (unprinted() > 0) {
        probe_record& p = record_of(state.first_unprinted);
        if (!line.open) {
            line = hop_tally{};
            line.open = true;
            if (settings.json)
                json_hop_begin(p.hop);
            else
                print_to(stdout, "%2d ", p.hop);
        }
        if (!p.reported) {
            p.reported = true;
            if (!tell_send_report(p.sending))
                return exit_status::failure;
        }
        const char* name = nullptr;
        if (p.phase == probe_phase::waiting || !name_of(p, name))
            return std::nullopt;
        print_result(p, name);
        drop_name(p.lookup);
        p.lookup = no_lookup;
        if (!flush_output())
            return exit_status::failure;
        ++state.first_unprinted;
        if (p.index + 1 < settings.nprobes)
            continue;
        if (settings.json)
            json_hop_end();
        else
            print_to(stdout, "\n");
        line.open = false;
        if (ends_trace(line))
            return exit_status::ok;
        if (p.hop >= settings.max_ttl)
            return exit_status::ok;
    }
    return std::nullopt;
}

exit_status run_hops()
{
    if (settings.json)
        json_begin();
    for (;;) {
        // What is settled is printed before the next probe goes out, and
        // the new probe's hop number and send report before the wait.
        std::optional<exit_status> end = print_ready();
        if (!end) {
            send_due_probes();
            end = print_ready();
        }
        if (end) {
            if (settings.json) {
                json_end(line.reached > 0);
                if (!flush_output())
                    return exit_status::failure;
            }
            return *end;
        }
        take_replies();
    }
}

}  // namespace hopscan6

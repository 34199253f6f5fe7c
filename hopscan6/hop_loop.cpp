// The loop over hops and probes: one output line per hop.
//
// Up to max_in_flight probes are out at once, sent in hop order; each waits
// wait_secs from its own sending. Answers may come in any order and land on
// their own probe's record; the lines are printed in hop order, each probe's
// part as soon as it and every probe before it are settled. With one probe
// in flight this is the plain loop: send, wait, print, next.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hop_loop.hpp"
#include "json_report.hpp"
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

// Probes sent and not yet printed; numbers run on across 2^32.
std::uint32_t unprinted()
{
    return state.probe_seq + 1 - state.first_unprinted;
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

void print_result(const probe_record& p)
{
    if (p.phase == probe_phase::lost) {
        if (!settings.json)
            print_to(stdout, " *");
        else
            json_probe(p);
        return;
    }
    const char* mark = mark_of(p.verdict);
    if (*mark != '\0')
        ++line.unreach_count;
    if (p.verdict == verdict::port_unreachable || p.verdict == verdict::echo_reply)
        ++line.reached;
    if (settings.json) {
        json_probe(p);
        return;
    }
    if (!line.shown_any ||
        std::memcmp(&p.responder.sin6_addr, &line.last_shown, sizeof line.last_shown) != 0) {
        show_hop_address(p.responder);
        line.last_shown = p.responder.sin6_addr;
        line.shown_any = true;
    }
    print_to(stdout, "  %g ms", elapsed_ms(p.sent, p.received));
    print_to(stdout, "%s", mark);
}

}  // namespace

probe_record& record_of(std::uint32_t seq)
{
    return state.in_flight[seq % max_in_flight_limit];
}

awaited_probes awaited_now()
{
    awaited_probes awaited{state.first_unprinted, 0};
    for (std::uint32_t i = 0, left = unprinted(); i < max_in_flight_limit && i < left; ++i)
        if (record_of(state.first_unprinted + i).phase == probe_phase::waiting)
            awaited.open |= std::uint64_t{1} << i;
    return awaited;
}

// Sends, in hop order, as many probes as the window of max_in_flight
// probes from the first unprinted one allows; none past max_ttl, none after
// a refused hop limit.
void send_due_probes()
{
    while (!state.sending_stopped && state.send_hop <= settings.max_ttl &&
           unprinted() <
               static_cast<std::uint32_t>(std::min(settings.max_in_flight, state.in_flight_room))) {
        std::uint32_t seq = ++state.probe_seq;
        probe_record& p = record_of(seq);
        p = probe_record{};
        p.seq = seq;
        p.hop = state.send_hop;
        p.index = state.send_index;
        p.sending = emit_probe(seq, p.hop);
        p.deadline = monotonic_now();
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

// One wait, up to the first deadline of the probes in flight, and what the
// message that came means. A message also tells the time: every probe whose
// time was up before it came is lost, so a stream of messages never holds a
// probe beyond its wait.
void take_replies()
{
    probe_record* next = earliest_waiting();
    if (!next)
        return;
    sockaddr_in6 sender{};
    reply_arrival arrival;
    int n = await_reply(state.icmp_fd, sender, next->deadline, arrival);
    if (n == 0) {
        // Nothing in the time left, or the wait failed: either way this
        // probe is lost, and with it any other whose time is up.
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
}

// Prints what is settled, in hop order, and gives the status to end with
// at the end of the trace (the hop where the destination answered or
// enough probes were marked, or hop max_ttl) or when the trace cannot go on
// (a refused hop limit, a failed write).
std::optional<exit_status> print_ready()
{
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
        if (p.phase == probe_phase::waiting)
            return std::nullopt;
        print_result(p);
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
        if (line.reached > 0 ||
            (line.unreach_count > 0 && line.unreach_count >= settings.nprobes - 1))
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
        send_due_probes();
        if (std::optional<exit_status> end = print_ready()) {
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

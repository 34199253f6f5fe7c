// The loop over hops and probes: one output line per hop.
#include <cstdlib>
#include <cstring>

#include "trace.hpp"

namespace hopscan6 {

// Waits, within the probe's time, for the message that answers probe
// `awaited`; messages that answer nothing are passed over.
bool collect_reply(std::uint32_t awaited, probe_answer& answer)
{
    bool first_wait = true;
    for (;;) {
        int n = await_reply(state.icmp_fd, answer.responder, first_wait);
        first_wait = false;
        if (n == 0)
            return false;
        gettimeofday(&answer.received, nullptr);
        if (n < 0)
            continue;
        auto msg = std::span<const std::uint8_t>(state.reply_buf.data(), static_cast<std::size_t>(n));
        answer.verdict = match_reply(msg, awaited, answer.sent);
        if (answer.verdict != verdict_none)
            return true;
    }
}

namespace {

const char* mark_of(int verdict)
{
    switch (verdict) {
    case verdict_no_route:
        return " !N";
    case verdict_prohibited:
        return " !S";
    case verdict_address_unreachable:
        return " !H";
    default:
        return "";
    }
}

}  // namespace

void run_hops()
{
    for (int hop = 1; hop <= settings.max_ttl; ++hop) {
        in6_addr last_shown{};
        int reached = 0;
        int unreach_count = 0;
        std::printf("%2d ", hop);
        for (int probe = 0; probe < settings.nprobes; ++probe) {
            ++state.probe_seq;
            emit_probe(state.probe_seq, hop);
            probe_answer answer;
            if (!collect_reply(state.probe_seq, answer)) {
                std::printf(" *");
            } else {
                if (std::memcmp(&answer.responder.sin6_addr, &last_shown, sizeof last_shown) != 0) {
                    show_hop_address(answer.responder);
                    last_shown = answer.responder.sin6_addr;
                }
                std::printf("  %g ms", elapsed_ms(answer.sent, answer.received));
                const char* mark = mark_of(answer.verdict);
                std::fputs(mark, stdout);
                if (*mark != '\0')
                    ++unreach_count;
                if (answer.verdict == verdict_port_unreachable)
                    ++reached;
            }
            std::fflush(stdout);
        }
        std::putchar('\n');
        if (reached > 0 || (unreach_count > 0 && unreach_count >= settings.nprobes - 1))
            std::exit(0);
    }
    std::exit(0);
}

}  // namespace hopscan6

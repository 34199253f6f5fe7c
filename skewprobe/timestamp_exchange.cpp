#include "timestamp_exchange.hpp"

#include "wire.hpp"

namespace skewprobe {

reply_verdict judge_timestamp_reply(const run_state& run, std::span<const std::uint8_t> d,
                                    const receive_instant& at)
{
    reply_verdict v;
    const std::size_t icmp = icmp_offset(d);
    // A whole message, transmit stamp included, although that is not read.
    if (icmp == 0 || d.size() < icmp + icmp_message_size)
        return v;
    const std::uint16_t seq = load_host16(d, icmp + icmp_field::sequence);
    if (d[icmp + icmp_field::type] != icmp_timestamp_reply ||
        load_host16(d, icmp + icmp_field::identifier) !=
            static_cast<std::uint16_t>(run.settings.probe_ident) ||
        !probe_was_sent(run, seq) || !icmp_checksum_ok(d, icmp))
        return v;

    v.seq = seq;
    // The originate stamp is ours, echoed: it tells when the probe left.
    const std::int64_t originate =
        static_cast<std::int32_t>(load_be32(d, icmp + icmp_field::originate));
    const std::uint32_t peer_stamp = load_be32(d, icmp + icmp_field::receive);
    v.round_trip_ms = at.ms_of_day - originate;
    judge_round_trip(run, v, at);
    if (v.kind != verdict_kind::sample)
        return v;
    if (peer_stamp & nonstandard_bit) {
        v.kind = verdict_kind::finish;
        v.status = status_nonstandard_stamp;
        return v;
    }
    // Below the top bit but past midnight: no time of day at all.
    if (!is_time_of_day(peer_stamp)) {
        v.kind = verdict_kind::answered_only;
        return v;
    }
    v.forward_ms = std::int64_t{peer_stamp} - originate;
    v.backward_ms = at.ms_of_day - std::int64_t{peer_stamp};
    return v;
}

measure_status measure(run_state& run, const sockaddr_in& peer)
{
    return run_probe_loop(run, peer, icmp_timestamp, judge_timestamp_reply);
}

}  // namespace skewprobe

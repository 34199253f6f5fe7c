#include "timestamp_exchange.hpp"

#include "measurement.hpp"
#include "settings.hpp"
#include "wire.hpp"

namespace skewprobe {

namespace {

// Of a Timestamp Reply we read type, identifier, sequence number and the
// originate and receive timestamps: the first 16 bytes of the ICMP header.
constexpr std::size_t reply_bytes_read = 16;

reply_verdict judge_timestamp_reply(std::span<const std::uint8_t> d, std::int64_t receive_ms)
{
    reply_verdict v;
    const std::size_t icmp = icmp_offset(d);
    if (d.size() < icmp + reply_bytes_read)
        return v;
    const std::uint16_t seq = load_host16(d, icmp + 6);
    if (d[icmp] != icmp_timestamp_reply || load_host16(d, icmp + 4) != static_cast<std::uint16_t>(probe_ident) ||
        seq > last_sent_seq)
        return v;

    v.seq = seq;
    // The originate stamp is ours, echoed: it tells which probe this answers.
    const std::int64_t originate = static_cast<std::int32_t>(load_be32(d, icmp + 8));
    const std::uint32_t peer_stamp = load_be32(d, icmp + 12);
    v.round_trip_ms = receive_ms - originate;
    if (v.round_trip_ms < 0) {
        v.kind = reply_verdict::answered_only;
        return v;
    }
    if (peer_stamp & nonstandard_bit) {
        v.kind = reply_verdict::finish;
        v.status = status_nonstandard_stamp;
        return v;
    }
    v.kind = reply_verdict::sample;
    v.forward_ms = std::int64_t{peer_stamp} - originate;
    v.backward_ms = receive_ms - std::int64_t{peer_stamp};
    return v;
}

}  // namespace

int measure(const sockaddr_in& peer)
{
    return run_probe_loop(peer, icmp_timestamp, judge_timestamp_reply);
}

}  // namespace skewprobe

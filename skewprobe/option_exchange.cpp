#include "option_exchange.hpp"

#include "measurement.hpp"
#include "settings.hpp"
#include "wire.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace skewprobe {

namespace {

// Where the option sits in a reply whose IPv4 header starts with it.
constexpr std::size_t option_at = 20;
constexpr std::size_t option_length_at = option_at + 1;
constexpr std::size_t pointer_at = option_at + 2;
constexpr std::size_t flags_at = option_at + 3;
constexpr std::size_t first_stamp_at = option_at + 8;  // in slot k at first_stamp_at + 8k
constexpr std::size_t slot_size = 8;
// Of the Echo Reply we read type, identifier and sequence number.
constexpr std::size_t echo_bytes_read = 8;

void put_address(timestamp_option& opt, std::size_t slot, in_addr a)
{
    std::memcpy(&opt[4 + slot * slot_size], &a.s_addr, sizeof a.s_addr);
}

// How many slots the reply claims are stamped, bounded by the option's own
// length and by the bytes that actually arrived.
std::size_t filled_slots(std::span<const std::uint8_t> d)
{
    const int pointer = d[pointer_at];
    const std::size_t claimed = static_cast<std::size_t>(pointer > 5 ? (pointer - 5) / 8 : 0);
    const std::size_t length = d[option_length_at];
    const std::size_t in_option = length >= 4 ? (length - 4) / slot_size : 0;
    const std::size_t received = (d.size() + 4 - first_stamp_at) / slot_size;
    std::size_t n = claimed;
    if (n > in_option)
        n = in_option;
    if (n > received)
        n = received;
    return n;
}

}  // namespace

reply_verdict judge_echo_reply(std::span<const std::uint8_t> d, const receive_instant& at)
{
    reply_verdict v;
    const std::size_t icmp = icmp_offset(d);
    if (icmp <= flags_at || d.size() < icmp + echo_bytes_read)
        return v;
    const std::uint16_t seq = load_host16(d, icmp + 6);
    if (d[icmp] != icmp_echo_reply || d[option_at] != timestamp_option_type ||
        load_host16(d, icmp + 4) != static_cast<std::uint16_t>(probe_ident) ||
        !probe_was_sent(seq) || !icmp_checksum_ok(d, icmp))
        return v;
    v.seq = seq;

    const int flag = d[flags_at] & 0x0F;
    if (flag != flag_prespecified) {
        std::fprintf(stderr, "Wrong timestamp %d\n", flag);
        v.kind = reply_verdict::finish;
        v.status = status_nonstandard_stamp;
        return v;
    }
    const int overflow = d[flags_at] >> 4;
    if (overflow != 0 && !(overflow == 1 && option_length == three_slot_length))
        std::fprintf(stderr, "Overflow %d hops\n", overflow);

    std::uint32_t local_send_stamp = 0;
    std::uint32_t remote_receive_stamp = 0;
    std::uint32_t remote_send_stamp = 0;
    std::uint32_t local_receive_stamp = 0;
    const std::size_t slots = filled_slots(d);
    for (std::size_t k = 0; k < slots; ++k) {
        const std::uint32_t stamp = load_be32(d, first_stamp_at + k * slot_size);
        if (stamp & nonstandard_bit) {
            v.kind = reply_verdict::finish;
            v.status = status_nonstandard_stamp;
            return v;
        }
        switch (k) {
        case 0:
            local_send_stamp = stamp;
            break;
        case 1:
            remote_receive_stamp = stamp;
            remote_send_stamp = stamp;
            break;
        case 2:
            if (option_length == four_slot_length)
                remote_send_stamp = stamp;
            else
                local_receive_stamp = stamp;
            break;
        case 3:
            local_receive_stamp = stamp;
            break;
        default:
            break;
        }
    }
    if (local_send_stamp == 0 || remote_receive_stamp == 0 || remote_send_stamp == 0 ||
        local_receive_stamp == 0) {
        std::fputs("wrong timestamps\n", stderr);
        // The caller reports status_error by errno; name this failure.
        errno = EBADMSG;
        v.kind = reply_verdict::finish;
        v.status = status_error;
        return v;
    }
    // Below the top bit but past midnight: no time of day at all.
    if (!is_time_of_day(local_send_stamp) || !is_time_of_day(remote_receive_stamp) ||
        !is_time_of_day(remote_send_stamp) || !is_time_of_day(local_receive_stamp)) {
        v.kind = reply_verdict::answered_only;
        return v;
    }

    v.round_trip_ms = std::int64_t{local_receive_stamp} - local_send_stamp;
    judge_round_trip(v, at);
    if (v.kind != reply_verdict::sample)
        return v;
    v.forward_ms = std::int64_t{remote_receive_stamp} - local_send_stamp;
    v.backward_ms = std::int64_t{local_receive_stamp} - remote_send_stamp;
    return v;
}

timestamp_option build_timestamp_option(int length, in_addr local, in_addr peer)
{
    timestamp_option opt{};
    opt[0] = timestamp_option_type;
    opt[1] = static_cast<std::uint8_t>(length);
    opt[2] = first_slot_pointer;
    opt[3] = flag_prespecified;
    put_address(opt, 0, local);
    put_address(opt, 1, peer);
    if (length == four_slot_length) {
        put_address(opt, 2, peer);
        put_address(opt, 3, local);
    } else {
        put_address(opt, 2, local);
    }
    return opt;
}

int measure_by_option(const sockaddr_in& peer)
{
    return run_probe_loop(peer, icmp_echo, judge_echo_reply);
}

}  // namespace skewprobe

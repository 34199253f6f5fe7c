#include "option_exchange.hpp"

#include "measurement.hpp"

#include <cstdio>
#include <cstring>

namespace skewprobe {

namespace {

// Where the fields of the option sit in a reply whose IPv4 header starts
// with it.
constexpr std::size_t option_length_at = ipv4_options_at + option_field::length;
constexpr std::size_t pointer_at = ipv4_options_at + option_field::pointer;
constexpr std::size_t flags_at = ipv4_options_at + option_field::overflow_flag;
constexpr std::size_t stamp_at(std::size_t slot)
{
    return ipv4_options_at + option_field::slot_stamp(slot);
}
constexpr std::size_t stamp_size = 4;

void put_address(timestamp_option& opt, std::size_t slot, in_addr a)
{
    std::memcpy(&opt[option_field::slot_address(slot)], &a.s_addr, sizeof a.s_addr);
}

// How many slots the reply claims are stamped, bounded by the option's own
// length and by the bytes that actually arrived. A pointer between two
// slots counts only the whole ones before it.
std::size_t filled_slots(std::span<const std::uint8_t> d)
{
    using option_field::first_slot;
    using option_field::slot_size;
    // Reads the option without a size check, so the caller must have made sure that the header
    // reaches past flags_at. A pointer of 37 gives (37 - 5) / 8 = 4 slots, one of 36 only 3.
    const std::size_t pointer = d[pointer_at];
    const std::size_t claimed =
        pointer > first_slot_pointer ? (pointer - first_slot_pointer) / slot_size : 0;
    const std::size_t length = d[option_length_at];
    const std::size_t in_option = length >= first_slot ? (length - first_slot) / slot_size : 0;
    // Counts a slot only if its whole stamp arrived: 40 bytes give (40 - 32) / 8 + 1 = 2. This
    // keeps the stamp reads in the judging loop inside the datagram.
    const std::size_t received = d.size() >= stamp_at(0) + stamp_size
                                     ? (d.size() - stamp_at(0) - stamp_size) / slot_size + 1
                                     : 0;
    std::size_t n = claimed;
    if (n > in_option)
        n = in_option;
    if (n > received)
        n = received;
    return n;
}

}  // namespace

// The three diagnostics below are pinned: scripts read them word for word.
reply_verdict judge_echo_reply(const run_state& run, std::span<const std::uint8_t> d,
                               const receive_instant& at)
{
    reply_verdict v;
    const std::size_t icmp = icmp_offset(d);
    if (icmp <= flags_at || d.size() < icmp + icmp_echo_header_size)
        return v;
    const std::uint16_t seq = load_host16(d, icmp + icmp_field::sequence);
    if (d[icmp + icmp_field::type] != icmp_echo_reply ||
        d[ipv4_options_at + option_field::type] != timestamp_option_type ||
        load_host16(d, icmp + icmp_field::identifier) !=
            static_cast<std::uint16_t>(run.settings.probe_ident) ||
        !probe_was_sent(run, seq) || !icmp_checksum_ok(d, icmp))
        return v;
    v.seq = seq;

    const int flag = d[flags_at] & 0x0F;
    if (flag != flag_prespecified) {
        std::fprintf(stderr, "Wrong timestamp %d\n", flag);  // pinned
        v.kind = verdict_kind::finish;
        v.status = status_nonstandard_stamp;
        return v;
    }
    const int overflow = d[flags_at] >> 4;
    if (overflow != 0 && !(overflow == 1 && run.settings.option_length == three_slot_length))
        std::fprintf(stderr, "Overflow %d hops\n", overflow);  // pinned

    std::uint32_t local_send_stamp = 0;
    std::uint32_t remote_receive_stamp = 0;
    std::uint32_t remote_send_stamp = 0;
    std::uint32_t local_receive_stamp = 0;
    const std::size_t slots = filled_slots(d);
    for (std::size_t k = 0; k < slots; ++k) {
        const std::uint32_t stamp = load_be32(d, stamp_at(k));
        if (stamp & nonstandard_bit) {
            v.kind = verdict_kind::finish;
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
            if (run.settings.option_length == four_slot_length)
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
        std::fputs("wrong timestamps\n", stderr);  // pinned
        v.kind = verdict_kind::finish;
        v.status = status_wrong_timestamps;
        return v;
    }
    // Below the top bit but past midnight: no time of day at all.
    if (!is_time_of_day(local_send_stamp) || !is_time_of_day(remote_receive_stamp) ||
        !is_time_of_day(remote_send_stamp) || !is_time_of_day(local_receive_stamp)) {
        v.kind = verdict_kind::answered_only;
        return v;
    }

    v.round_trip_ms = std::int64_t{local_receive_stamp} - local_send_stamp;
    judge_round_trip(run, v, at);
    if (v.kind != verdict_kind::sample)
        return v;
    v.forward_ms = std::int64_t{remote_receive_stamp} - local_send_stamp;
    v.backward_ms = std::int64_t{local_receive_stamp} - remote_send_stamp;
    return v;
}

timestamp_option build_timestamp_option(int length, in_addr local, in_addr peer)
{
    // Starts all zero, so the stamps are empty and, for length 28, the last 8 bytes stay unused.
    timestamp_option opt{};
    opt[option_field::type] = timestamp_option_type;
    opt[option_field::length] = static_cast<std::uint8_t>(length);
    opt[option_field::pointer] = first_slot_pointer;
    opt[option_field::overflow_flag] = flag_prespecified;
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

measure_status measure_by_option(run_state& run, const sockaddr_in& peer)
{
    return run_probe_loop(run, peer, icmp_echo, judge_echo_reply);
}

}  // namespace skewprobe

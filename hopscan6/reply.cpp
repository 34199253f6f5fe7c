// Which ICMPv6 message answers the awaited probe; the dump of the others;
// printing a responder; names of message types.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "bytes.hpp"
#include "output.hpp"
#include "reply.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "visible_text.hpp"

namespace hopscan6 {

namespace {

constexpr std::uint8_t icmp6_dst_unreach = 1;
constexpr std::uint8_t icmp6_time_exceeded = 3;
constexpr std::uint8_t time_exceeded_in_transit = 0;
// Destination Unreachable codes with a meaning of their own on the hop line.
constexpr std::uint8_t unreach_no_route = 0;
constexpr std::uint8_t unreach_prohibited = 1;
constexpr std::uint8_t unreach_address = 3;
constexpr std::uint8_t unreach_port = 4;
constexpr std::uint8_t next_header_udp = 17;
constexpr std::uint8_t next_header_fragment = 44;
constexpr std::uint8_t next_header_icmp6 = 58;
constexpr std::uint8_t icmp6_echo_request = 128;
constexpr std::uint8_t icmp6_echo_reply = 129;

// Offsets in the message, counted from its type byte.
constexpr std::size_t type_at = 0;
constexpr std::size_t code_at = 1;
constexpr std::size_t quoted_next_header_at = 14;  // in the quoted IPv6 header
constexpr std::size_t quoted_source_at = 16;
constexpr std::size_t quoted_destination_at = 32;
constexpr std::size_t after_quoted_header_at = 48;
constexpr std::size_t fragment_header_size = 8;
// The Fragment header's offset field: 13 bits counted in 8-byte units, above
// three bits of flags.
constexpr std::size_t fragment_offset_at = after_quoted_header_at + 2;
constexpr std::uint16_t fragment_offset_mask = 0xfff8;
// From the start of the quoted UDP header to the probe's fields.
// The probe's header, a UDP or an Echo Request header, is 8 bytes long
// either way; the payload follows it.
constexpr std::size_t quoted_source_port_at = 0;
constexpr std::size_t echo_identifier_at = 4;
constexpr std::size_t echo_sequence_at = 6;
constexpr std::size_t quoted_sender_id_at = 8;
constexpr std::size_t quoted_sequence_at = 12;
constexpr std::size_t quoted_sent_sec_at = 16;
constexpr std::size_t quoted_sent_usec_at = 20;
constexpr std::size_t quoted_probe_end = 24;

constexpr std::size_t dump_first_label = 40;
constexpr std::size_t dump_label_lead = 32;  // a label runs this far ahead of its bytes

// An address from the message; bytes the message did not hold read as zero.
in6_addr address_at(std::span<const std::uint8_t> msg, std::size_t at)
{
    in6_addr addr{};
    if (at < msg.size()) {
        std::size_t n = std::min(sizeof addr, msg.size() - at);
        std::memcpy(&addr, msg.data() + at, n);
    }
    return addr;
}

// Where the quoted probe (its UDP or Echo Request header) starts, or
// nothing when the quote holds no such probe that the message carried in
// full.
std::optional<std::size_t> quoted_probe_start(std::span<const std::uint8_t> msg,
                                              std::uint8_t probe_header)
{
    if (msg.size() <= quoted_next_header_at)
        return std::nullopt;
    std::uint8_t next = msg[quoted_next_header_at];
    std::size_t probe_at = after_quoted_header_at;
    if (next == next_header_fragment) {
        // Only the first fragment starts with the probe's header; any later
        // one holds the middle of a datagram, whatever its bytes look like.
        if (msg.size() < fragment_offset_at + 2 ||
            (load_be16(msg.data() + fragment_offset_at) & fragment_offset_mask) != 0)
            return std::nullopt;
        next = msg[after_quoted_header_at];
        probe_at += fragment_header_size;
    }
    if (next != probe_header || msg.size() < probe_at + quoted_probe_end)
        return std::nullopt;
    return probe_at;
}

// Whether the probe header at p is one of this run's: sent from the port
// the system gave our sending socket (unique on the host; the process id
// alone is not, since runs in other PID namespaces over the same network
// carry the same one), or an Echo Request or Reply with that identifier
// and the low bits of the probe number in its sequence.
bool from_this_run(const std::uint8_t* p, std::uint8_t echo_type)
{
    if (settings.method == probe_method::udp)
        return load_be16(p + quoted_source_port_at) == state.source_port;
    return p[type_at] == echo_type && p[code_at] == 0 &&
           load_be16(p + echo_identifier_at) == state.source_port &&
           load_be16(p + echo_sequence_at) ==
               static_cast<std::uint16_t>(load_be32(p + quoted_sequence_at));
}

verdict unreachable_verdict(std::uint8_t code)
{
    switch (code) {
    case unreach_no_route:
        return verdict::no_route;
    case unreach_prohibited:
        return verdict::prohibited;
    case unreach_address:
        return verdict::address_unreachable;
    case unreach_port:
        return verdict::port_unreachable;
    default:
        return verdict::other_unreachable;
    }
}

}  // namespace

const char* numeric_address(const in6_addr& addr, std::array<char, numeric_buf_size>& buf)
{
    if (!inet_ntop(AF_INET6, &addr, buf.data(), static_cast<socklen_t>(buf.size())))
        buf[0] = '\0';
    return buf.data();
}

const char* icmp6_type_label(std::uint8_t type)
{
    static constexpr const char* low[] = {"Error", "Destination Unreachable", "Packet Too Big",
                                          "Time Exceeded in Transit", "Parameter Problem"};
    static constexpr const char* info[] = {"Echo Request", "Echo Reply", "Membership Query",
                                           "Membership Report", "Membership Reduction"};
    if (type < std::size(low))
        return low[type];
    if (type >= 128 && type - 128u < std::size(info))
        return info[type - 128u];
    return "OUT-OF-RANGE";
}

void dump_message(std::FILE* out, std::span<const std::uint8_t> msg)
{
    std::array<char, numeric_buf_size> from{};
    std::array<char, numeric_buf_size> to{};
    std::uint8_t type = msg.size() > type_at ? msg[type_at] : 0;
    std::uint8_t code = msg.size() > code_at ? msg[code_at] : 0;
    print_to(out, "\n%d bytes from %s to %s", static_cast<int>(msg.size()),
             numeric_address(address_at(msg, quoted_source_at), from),
             numeric_address(address_at(msg, quoted_destination_at), to));
    print_to(out, ": icmp type %d (%s) code %d\n", type, icmp6_type_label(type), code);
    for (std::size_t label = dump_first_label; label < msg.size(); label += 4) {
        std::uint32_t word;
        std::memcpy(&word, msg.data() + (label - dump_label_lead), sizeof word);
        print_to(out, "%2d: x%8.8x\n", static_cast<int>(label), word);
    }
}

namespace {

// Judges the message; `awaited` tells whether a probe number is still awaited.
template <typename Awaited>
verdict judge_reply(std::span<const std::uint8_t> msg, const Awaited& awaited, std::uint32_t& seq,
                    timeval& sent)
{
    if (msg.size() > code_at) {
        std::uint8_t type = msg[type_at];
        std::uint8_t code = msg[code_at];
        bool echo = settings.method == probe_method::echo;
        bool is_error = (type == icmp6_time_exceeded && code == time_exceeded_in_transit) ||
                        type == icmp6_dst_unreach;
        std::optional<std::size_t> probe_at;
        if (is_error)
            probe_at = quoted_probe_start(msg, echo ? next_header_icmp6 : next_header_udp);
        else if (echo && type == icmp6_echo_reply && msg.size() >= quoted_probe_end)
            probe_at =
                0;  // the destination's Echo Reply carries the probe's header and payload itself
        if (probe_at) {
            const std::uint8_t* probe = msg.data() + *probe_at;
            std::uint32_t quoted_seq = load_be32(probe + quoted_sequence_at);
            std::uint8_t echo_type = is_error ? icmp6_echo_request : icmp6_echo_reply;
            if (from_this_run(probe, echo_type) &&
                load_be32(probe + quoted_sender_id_at) == state.probe_id && awaited(quoted_seq)) {
                seq = quoted_seq;
                sent.tv_sec = load_host32(probe + quoted_sent_sec_at);
                sent.tv_usec = load_host32(probe + quoted_sent_usec_at);
                if (!is_error)
                    return verdict::echo_reply;
                return type == icmp6_time_exceeded ? verdict::time_exceeded
                                                   : unreachable_verdict(code);
            }
        }
    }
    // With -j standard output holds the JSON document alone.
    if (settings.verbosity != 0)
        dump_message(settings.json ? stderr : stdout, msg);
    return verdict::none;
}

}  // namespace

verdict match_reply(std::span<const std::uint8_t> msg, const awaited_probes& awaited,
                    std::uint32_t& seq, timeval& sent)
{
    return judge_reply(
        msg, [&awaited](std::uint32_t n) { return awaited.contains(n); }, seq, sent);
}

verdict match_reply(std::span<const std::uint8_t> msg, bool (*is_awaited)(std::uint32_t seq),
                    std::uint32_t& seq, timeval& sent)
{
    return judge_reply(msg, is_awaited, seq, sent);
}

void show_hop_address(const sockaddr_in6& sender, const char* name)
{
    std::array<char, numeric_buf_size> numeric{};
    numeric_address(sender.sin6_addr, numeric);
    if (settings.numeric_only) {
        print_to(stdout, " %s", numeric.data());
        return;
    }
    print_to(stdout, " ");
    print_visible(stdout, name ? name : numeric.data());
    print_to(stdout, " (%s)", numeric.data());
}

}  // namespace hopscan6

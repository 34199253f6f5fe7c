/*
 * Finds and verifies the ICMP message in a received datagram and reduces clock readings and their
 * differences to milliseconds of a day; no state is kept between calls.
 */
#include "wire.hpp"

#include <array>

namespace skewprobe {

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes)
{
    std::uint32_t sum = 0;
    std::size_t i = 0;
    auto add = [&sum](std::uint16_t word) {
        sum += word;
        // Folding at once keeps sum within 16 bits, so input of any length cannot overflow it.
        if (sum > 0xFFFF)
            sum = (sum & 0xFFFF) + 1;
    };
    for (; i + 1 < bytes.size(); i += 2)
        add(load_host16(bytes, i));
    // The zero follows the odd byte in memory, which pads correctly in either byte order.
    if (i < bytes.size()) {
        const std::array<std::uint8_t, 2> last{bytes[i], 0};
        add(load_host16(last, 0));
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::size_t icmp_offset(std::span<const std::uint8_t> datagram)
{
    if (datagram.empty())
        return 0;
    // A first byte of 0x45 gives 5 words, 20 bytes; 0x44 gives 16 and is refused.
    const std::size_t header = 4U * (datagram[0] & 0x0FU);
    return header < ipv4_fixed_header_size || header > datagram.size() ? 0 : header;
}

// Sums to the datagram's end, trailing bytes included; at must not exceed its size.
bool icmp_checksum_ok(std::span<const std::uint8_t> datagram, std::size_t at)
{
    // Summed with its own checksum field, a correct message gives 0.
    return internet_checksum(datagram.subspan(at)) == 0;
}

std::int32_t ms_of_day(const timeval& tv)
{
    const std::int64_t secs = static_cast<std::int64_t>(tv.tv_sec) % 86400;
    return static_cast<std::int32_t>(secs * 1000 + static_cast<std::int64_t>(tv.tv_usec) / 1000);
}

std::int64_t into_one_day(std::int64_t difference_ms)
{
    if (difference_ms < -half_day_ms)
        return difference_ms + ms_per_day;
    // Exactly +12 h becomes -12 h.
    if (difference_ms > half_day_ms - 1)
        return difference_ms - ms_per_day;
    return difference_ms;
}

bool is_time_of_day(std::uint32_t stamp)
{
    return stamp < static_cast<std::uint32_t>(ms_per_day);
}

}  // namespace skewprobe

// The Internet checksum, the time base and the arithmetic on differences.
#include "wire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace skewprobe {
namespace {

using bytes = std::vector<std::uint8_t>;

// The checksum as it lands on the wire: stored in the machine's order.
bytes on_wire(std::uint16_t sum)
{
    bytes b(2);
    store_host16(b, 0, sum);
    return b;
}

TEST(InternetChecksum, Rfc1071Example)
{
    // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
    const bytes data{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(on_wire(internet_checksum(data)), (bytes{0x22, 0x0d}));
}

TEST(InternetChecksum, CarryIsFoldedBackAfterEveryAddition)
{
    const bytes data{0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    // ffff + ffff = 1fffe -> fffe + 1 = ffff; + 0001 -> 10000 -> 0001.
    EXPECT_EQ(on_wire(internet_checksum(data)), (bytes{0xff, 0xfe}));
}

TEST(InternetChecksum, OddLengthPadsTheLastByteWithZero)
{
    EXPECT_EQ(on_wire(internet_checksum(bytes{0x01})), (bytes{0xfe, 0xff}));
    EXPECT_EQ(on_wire(internet_checksum(bytes{0x00, 0x01, 0xf2})), (bytes{0x0d, 0xfe}));
}

TEST(InternetChecksum, EmptyGivesAllOnes)
{
    EXPECT_EQ(internet_checksum(std::span<const std::uint8_t>{}), 0xFFFF);
}

TEST(InternetChecksum, ValidatesAReplyTheKernelSent)
{
    // A Timestamp Reply as this host's kernel sent it, checksum included.
    const bytes reply{0x0e, 0x00, 0x87, 0x0b, 0xd2, 0x04, 0x01, 0x00, 0x01, 0xb4,
                      0x30, 0xf1, 0x01, 0xb4, 0x30, 0xf1, 0x01, 0xb4, 0x30, 0xf1};
    EXPECT_EQ(internet_checksum(reply), 0);
    bytes zeroed = reply;
    zeroed[2] = zeroed[3] = 0;
    EXPECT_EQ(on_wire(internet_checksum(zeroed)), (bytes{0x87, 0x0b}));
}

TEST(MsOfDay, CountsMillisecondsSinceMidnightUt)
{
    struct row {
        time_t sec;
        suseconds_t usec;
        std::int32_t want;
    };
    const row rows[] = {
        {0, 0, 0},
        {86399, 999999, 86399999},
        {86400, 0, 0},
        {86400 * 20000 + 3723, 456999, 3723456},
        {1700000000, 123999, 80000123},
    };
    for (const row& r : rows) {
        timeval tv{};
        tv.tv_sec = r.sec;
        tv.tv_usec = r.usec;
        EXPECT_EQ(ms_of_day(tv), r.want) << r.sec << "." << r.usec;
    }
}

TEST(IntoOneDay, CorrectsOnceAtTheHalfDayBoundaries)
{
    const std::array<std::array<std::int64_t, 2>, 10> rows{{
        {43199999, 43199999},
        {43200000, -43200000},
        {-43200000, -43200000},
        {-43200001, 43199999},
        {86399999, -1},
        {-86399999, 1},
        {0, 0},
        {200000000, 113600000},  // one correction only
        {-200000000, -113600000},
        {2147483647, 2061083647},
    }};
    for (const auto& r : rows)
        EXPECT_EQ(into_one_day(r[0]), r[1]) << r[0];
}

}  // namespace
}  // namespace skewprobe

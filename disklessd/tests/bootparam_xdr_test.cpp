/*
 * Checks the daemon's XDR routines in both directions against wire bytes put together in the
 * tests. The helpers encode, decode and release wrap an in-memory XDR stream, so layouts, bounds
 * and failures are tested without a socket. Strings that a decode allocates belong to the test
 * until release gives them back through the same routine. The parameterized suite runs its length
 * and NUL checks over the string routines one by one, and the last test checks those bounds inside
 * a whole message.
 */
#include "bootparam_xdr.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace disklessd;
using disklessd_test::be32;
using disklessd_test::bytes;
using disklessd_test::cat;
using disklessd_test::xdr_text;

// Five big-endian words: the type, then each address byte widened to an int. The parameters are
// signed because bytes above 127 travel sign-extended, 192 as -64.
bytes address_wire(int type, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d)
{
    return cat({be32(type), be32(a), be32(b), be32(c), be32(d)});
}

// Encodes through the routine; empty with ok=false when it fails.
template <typename T>
bytes encode(bool_t (*routine)(XDR*, T*), T& value, bool& ok)
{
    // Larger than the longest string tried here, 1025 bytes, so an encode that fails just past a
    // bound fails because of the bound and not for lack of room.
    std::array<char, 4096> buffer{};
    XDR x;
    xdrmem_create(&x, buffer.data(), buffer.size(), XDR_ENCODE);
    ok = routine(&x, &value) != 0;
    // The stream position is the count of bytes written; the unused rest of the buffer must not
    // enter the comparison.
    bytes out(buffer.begin(), buffer.begin() + xdr_getpos(&x));
    xdr_destroy(&x);
    return ok ? out : bytes{};
}

// A false result can leave value partly filled, so callers with string fields release it either
// way. String pointers must be null on entry: xdr_string allocates only then, and otherwise writes
// to where the pointer leads.
template <typename T>
bool decode(bool_t (*routine)(XDR*, T*), const bytes& wire, T& value)
{
    // xdrmem_create takes a writable pointer, so the stream reads a copy and wire can stay const.
    bytes copy = wire;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    bool ok = routine(&x, &value) != 0;
    xdr_destroy(&x);
    return ok;
}

template <typename T>
void release(bool_t (*routine)(XDR*, T*), T& value)
{
    // xdr_free runs the routine in its freeing mode, which skips null strings. That makes it fit
    // for a structure whose decode stopped halfway.
    xdr_free(as_xdrproc(routine), reinterpret_cast<char*>(&value));
}

bp_address address_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    bp_address out{};
    const unsigned char raw[4] = {a, b, c, d};
    store_ip_addr(out, raw);
    return out;
}

TEST(Xdr, WhoamiArgSendsHighBytesAsNegativeIntsAndBack)
{
    // 192, 168 and 200 have the high bit set and lose 256 as signed chars, giving -64, -88 and
    // -56; 1 stays 1.
    bp_whoami_arg arg{address_of(192, 168, 1, 200)};
    bool ok = false;
    bytes wire = encode(xdr_bp_whoami_arg, arg, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wire, address_wire(1, -64, -88, 1, -56));
    // The same message byte by byte, so that the sign extension is not checked through be32 alone.
    EXPECT_EQ(wire, (bytes{0,    0,    0, 1, 0xff, 0xff, 0xff, 0xc0, 0xff, 0xff,
                           0xff, 0xa8, 0, 0, 0,    1,    0xff, 0xff, 0xff, 0xc8}));

    bp_whoami_arg back{};
    ASSERT_TRUE(decode(xdr_bp_whoami_arg, wire, back));
    unsigned char raw[4];
    load_ip_addr(back.client_address, raw);
    EXPECT_EQ(bytes(raw, raw + 4), (bytes{192, 168, 1, 200}));
}

TEST(Xdr, DecodingKeepsTheLow8BitsOfEachInt)
{
    bp_whoami_arg back{};
    // 0x1c0 keeps 0xc0, which is 192, and 0x7fffff01 keeps 1. The 168 and 200 come as positive
    // ints, unlike the encoder's own form, and must be taken too.
    ASSERT_TRUE(decode(xdr_bp_whoami_arg, address_wire(1, 0x1c0, 0xa8, 0x7fffff01, 200), back));
    unsigned char raw[4];
    load_ip_addr(back.client_address, raw);
    EXPECT_EQ(bytes(raw, raw + 4), (bytes{192, 168, 1, 200}));
}

TEST(Xdr, AddressTypeOtherThanOneFailsBothWays)
{
    bp_whoami_arg arg{};
    EXPECT_FALSE(decode(xdr_bp_whoami_arg, address_wire(2, 1, 2, 3, 4), arg));
    bp_whoami_arg out{address_of(10, 0, 0, 1)};
    out.client_address.address_type = 2;
    // Starts true so that the expectation below can only be met by encode setting it.
    bool ok = true;
    encode(xdr_bp_whoami_arg, out, ok);
    EXPECT_FALSE(ok);
}

TEST(Xdr, ShortMessagesFail)
{
    bp_whoami_arg arg{};
    bytes wire16 = address_wire(1, 1, 2, 3, 4);
    wire16.resize(16);  // the last byte of the address missing
    EXPECT_FALSE(decode(xdr_bp_whoami_arg, wire16, arg));
    bp_getfile_arg getfile{};
    // The name takes 12 bytes (length, seven letters, one pad byte), so the cut falls inside the
    // file id's length word. The name is decoded by then, which is why getfile is released after
    // the failure.
    bytes wire = xdr_text("client1");
    wire.resize(wire.size() + 2);  // half a length word
    EXPECT_FALSE(decode(xdr_bp_getfile_arg, wire, getfile));
    release(xdr_bp_getfile_arg, getfile);
}

TEST(Xdr, WhoamiResLayout)
{
    char name[] = "client1";
    char domain[] = "test.example";
    // res points at local arrays and must not be released; only back, whose strings the decode
    // allocated, may be.
    bp_whoami_res res{name, domain, address_of(198, 18, 0, 1)};
    bool ok = false;
    bytes wire = encode(xdr_bp_whoami_res, res, ok);
    ASSERT_TRUE(ok);
    // Seven letters get one pad byte to reach a multiple of four; twelve need none.
    EXPECT_EQ(wire, cat({be32(7),
                         {'c', 'l', 'i', 'e', 'n', 't', '1', 0},
                         be32(12),
                         {'t', 'e', 's', 't', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'},
                         address_wire(1, -58, 18, 0, 1)}));
    bp_whoami_res back{};
    ASSERT_TRUE(decode(xdr_bp_whoami_res, wire, back));
    EXPECT_STREQ(back.client_name, "client1");
    EXPECT_STREQ(back.domain_name, "test.example");
    EXPECT_EQ(back.router_address.ip_addr.net, static_cast<char>(198));
    release(xdr_bp_whoami_res, back);
}

TEST(Xdr, GetfileArgLayout)
{
    char name[] = "client1";
    char id[] = "root";
    bp_getfile_arg arg{name, id};
    bool ok = false;
    bytes wire = encode(xdr_bp_getfile_arg, arg, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wire, (bytes{0,   0, 0, 7, 'c', 'l', 'i', 'e', 'n', 't',
                           '1', 0, 0, 0, 0,   4,   'r', 'o', 'o', 't'}));
    bp_getfile_arg back{};
    ASSERT_TRUE(decode(xdr_bp_getfile_arg, wire, back));
    EXPECT_STREQ(back.client_name, "client1");
    EXPECT_STREQ(back.file_id, "root");
    release(xdr_bp_getfile_arg, back);
    // Freeing also clears the pointers, so the structure could be decoded into again.
    EXPECT_EQ(back.client_name, nullptr);
    EXPECT_EQ(back.file_id, nullptr);
}

TEST(Xdr, GetfileResLayoutWithEmptyStrings)
{
    char server[] = "srv";
    char path[] = "/export/root/c";
    bp_getfile_res res{server, address_of(198, 18, 0, 200), path};
    bool ok = false;
    bytes wire = encode(xdr_bp_getfile_res, res, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wire,
              cat({xdr_text("srv"), address_wire(1, -58, 18, 0, -56), xdr_text("/export/root/c")}));
    // "srv" takes 4 + 3 + 1 bytes, the address five words, and the 14-character path 4 + 14 + 2.
    EXPECT_EQ(wire.size(), 8U + 20U + 20U);

    char empty1[] = "";
    char empty2[] = "";
    // An empty string is sent as a zero length word alone, with no bytes or padding after it.
    bp_getfile_res none{empty1, address_of(0, 0, 0, 0), empty2};
    wire = encode(xdr_bp_getfile_res, none, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wire, cat({be32(0), address_wire(1, 0, 0, 0, 0), be32(0)}));
}

struct bound_case {
    const char* what;
    bool_t (*routine)(XDR*, char**);
    // Longest text accepted, without the length word and padding.
    std::size_t bound;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of bound_case;
// without it a parameter is printed as raw bytes.
void PrintTo(const bound_case& c, std::ostream* os)
{
    *os << c.what;
}

class XdrBounds : public testing::TestWithParam<bound_case> {};

TEST_P(XdrBounds, AtTheBoundPassesOneMoreFails)
{
    const bound_case& c = GetParam();
    // For a machine name, 255 bytes pass and 256 fail, in both directions.
    for (std::size_t length : {c.bound, c.bound + 1}) {
        bool fits = length <= c.bound;
        std::string text(length, 'n');
        char* in = text.data();
        bool ok = false;
        bytes wire = encode(c.routine, in, ok);
        EXPECT_EQ(ok, fits) << c.what << " encode " << length;

        char* out = nullptr;
        EXPECT_EQ(decode(c.routine, xdr_text(text), out), fits) << c.what << " decode " << length;
        if (fits) {
            EXPECT_EQ(std::string(out), text);
            EXPECT_EQ(wire, xdr_text(text));
        }
        // Also reached after a refused length, when out is still null and nothing is freed.
        release(c.routine, out);
    }
}

// As the RPC library's string routine has it: a string with a NUL byte in
// it decodes, to its text before the NUL.
TEST_P(XdrBounds, AStringWithANulByteDecodesToItsTextBeforeIt)
{
    const bound_case& c = GetParam();
    const std::string longest(c.bound - 1, 'n');
    // The explicit length 9 keeps the NUL and the x behind it. In the last case the NUL is itself
    // the final byte allowed, so the bound counts the bytes sent, not the text that results.
    const struct {
        std::string sent;
        std::string text;
    } cases[] = {{std::string("client1\0x", 9), "client1"},
                 {std::string("\0", 1), ""},
                 {longest + '\0', longest}};
    for (const auto& t : cases) {
        char* out = nullptr;
        EXPECT_TRUE(decode(c.routine, xdr_text(t.sent), out)) << c.what << " " << t.sent.size();
        EXPECT_STREQ(out, t.text.c_str()) << c.what;
        release(c.routine, out);
    }
}

// The lambda turns what into the test's name, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Strings, XdrBounds,
                         testing::Values(bound_case{"machine_name", xdr_bp_machine_name_t, 255},
                                         bound_case{"path", xdr_bp_path_t, 1024},
                                         bound_case{"fileid", xdr_bp_fileid_t, 32}),
                         [](const auto& p) { return std::string(p.param.what); });

TEST(Xdr, GetfileArgBoundsOnTheWholeMessage)
{
    // Both fields at their bounds pass; then the name is one too long, and then the file id is.
    struct {
        std::size_t name, id;
        bool ok;
    } cases[] = {{255, 32, true}, {256, 4, false}, {7, 33, false}};
    for (const auto& c : cases) {
        bp_getfile_arg back{};
        bytes wire = cat({xdr_text(std::string(c.name, 'c')), xdr_text(std::string(c.id, 'f'))});
        EXPECT_EQ(decode(xdr_bp_getfile_arg, wire, back), c.ok) << c.name << "/" << c.id;
        // A decode that failed on the file id has already allocated the name.
        if (c.id == 33) {
            EXPECT_NE(back.client_name, nullptr);
        }
        release(xdr_bp_getfile_arg, back);
        EXPECT_EQ(back.client_name, nullptr);
    }
}

}  // namespace

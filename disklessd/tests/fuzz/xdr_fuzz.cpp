// The XDR routine of each BOOTPARAM message type over any bytes; the first
// byte picks the type. Invariants: a decode that fails frees cleanly; a
// value that decodes encodes into as many bytes as its fields need (as many
// as it took, or fewer when a string held a NUL byte: like the RPC
// library's string routine, ours decode it to the text before the NUL),
// decodes from them to the same value, and encodes to the same bytes again.
#include <rpc/rpc.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bootparam_xdr.hpp"

namespace {

using namespace disklessd;

void check(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

bool same_text(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool same(const bp_address& a, const bp_address& b)
{
    return a.address_type == b.address_type && a.ip_addr.net == b.ip_addr.net &&
           a.ip_addr.host == b.ip_addr.host && a.ip_addr.lh == b.ip_addr.lh &&
           a.ip_addr.impno == b.ip_addr.impno;
}

bool same(const bp_whoami_arg& a, const bp_whoami_arg& b)
{
    return same(a.client_address, b.client_address);
}

bool same(const bp_whoami_res& a, const bp_whoami_res& b)
{
    return same_text(a.client_name, b.client_name) && same_text(a.domain_name, b.domain_name) &&
           same(a.router_address, b.router_address);
}

bool same(const bp_getfile_arg& a, const bp_getfile_arg& b)
{
    return same_text(a.client_name, b.client_name) && same_text(a.file_id, b.file_id);
}

bool same(const bp_getfile_res& a, const bp_getfile_res& b)
{
    return same_text(a.server_name, b.server_name) && same(a.server_address, b.server_address) &&
           same_text(a.server_path, b.server_path);
}

// The XDR size of each value: a string is its length word and its bytes
// padded to a multiple of 4; an address is its type and four ints.
std::size_t text_size(const char* text)
{
    return 4 + (std::strlen(text) + 3) / 4 * 4;
}

constexpr std::size_t address_size = 5 * 4;

std::size_t encoded_size(const bp_address&)
{
    return address_size;
}

std::size_t encoded_size(const bp_whoami_arg&)
{
    return address_size;
}

std::size_t encoded_size(const bp_whoami_res& v)
{
    return text_size(v.client_name) + text_size(v.domain_name) + address_size;
}

std::size_t encoded_size(const bp_getfile_arg& v)
{
    return text_size(v.client_name) + text_size(v.file_id);
}

std::size_t encoded_size(const bp_getfile_res& v)
{
    return text_size(v.server_name) + address_size + text_size(v.server_path);
}

// Large enough for the largest value of any type: two strings of 1024
// bytes and an address.
constexpr std::size_t encoded_room = 2 * (4 + 1024) + 20;

template <typename T>
void round_trip(bool_t (*routine)(XDR*, T*), const std::uint8_t* data, std::size_t size)
{
    T first{};
    XDR in;
    xdrmem_create(&in, reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)),
                  static_cast<u_int>(size), XDR_DECODE);
    bool_t decoded = routine(&in, &first);
    u_int taken = xdr_getpos(&in);
    xdr_destroy(&in);
    if (!decoded) {
        xdr_free(as_xdrproc(routine), &first);  // what a half decode allocated
        return;
    }
    check(taken <= size);

    std::array<char, encoded_room> encoded{};
    XDR out;
    xdrmem_create(&out, encoded.data(), encoded.size(), XDR_ENCODE);
    check(routine(&out, &first) == TRUE);
    u_int length = xdr_getpos(&out);
    xdr_destroy(&out);
    check(length == encoded_size(first) && length <= taken);

    T second{};
    xdrmem_create(&in, encoded.data(), length, XDR_DECODE);
    check(routine(&in, &second) == TRUE);
    check(xdr_getpos(&in) == length);
    xdr_destroy(&in);
    check(same(first, second));

    std::array<char, encoded_room> again{};
    xdrmem_create(&out, again.data(), again.size(), XDR_ENCODE);
    check(routine(&out, &second) == TRUE);
    check(xdr_getpos(&out) == length);
    xdr_destroy(&out);
    check(std::memcmp(encoded.data(), again.data(), length) == 0);

    xdr_free(as_xdrproc(routine), &first);
    xdr_free(as_xdrproc(routine), &second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint8_t* body = data + 1;
    std::size_t length = size - 1;
    switch (data[0] % 5) {
    case 0:
        round_trip(xdr_bp_address, body, length);
        break;
    case 1:
        round_trip(xdr_bp_whoami_arg, body, length);
        break;
    case 2:
        round_trip(xdr_bp_whoami_res, body, length);
        break;
    case 3:
        round_trip(xdr_bp_getfile_arg, body, length);
        break;
    default:
        round_trip(xdr_bp_getfile_res, body, length);
        break;
    }
    return 0;
}

// Loads and stores of wire fields with an explicit byte order.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace hopscan6 {

inline std::uint16_t load_be16(const std::uint8_t* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohs(v);
}

inline std::uint32_t load_be32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohl(v);
}

inline void store_be16(std::uint8_t* p, std::uint16_t v)
{
    v = htons(v);
    std::memcpy(p, &v, sizeof v);
}

inline void store_be32(std::uint8_t* p, std::uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, sizeof v);
}

// The send time travels in our own byte order: only we read it back.
inline std::int32_t load_host32(const std::uint8_t* p)
{
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_host32(std::uint8_t* p, std::int32_t v)
{
    std::memcpy(p, &v, sizeof v);
}

}  // namespace hopscan6

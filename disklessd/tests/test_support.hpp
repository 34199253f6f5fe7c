// What the unit tests share: fake hosts through nss_wrapper (linked into the
// test binary, so every lookup of the daemon's code goes to our hosts file
// and none leaves the machine), and throwaway boot-parameter files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace disklessd_test {

// 255 characters: the longest server name a reply can carry.
std::string longest_name();

// Names used in the fake hosts file.
constexpr const char* client1 = "client1.test.example";  // 198.18.0.10, short name client1
constexpr const char* client2 = "client2.test.example";  // 198.18.0.11
constexpr const char* nofile = "nofile.test.example";    // 198.18.0.12, in no entry

// A file that exists for the life of the object.
class temp_file {
public:
    explicit temp_file(const std::string& content);
    ~temp_file();
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// An open stream holding content, read from the start (closed by the caller).
std::FILE* memory_file(const std::string& content);

// Expected XDR byte streams, built by hand for byte-exact vectors.
using bytes = std::vector<std::uint8_t>;
bytes be32(std::int32_t v);            // one int, most significant byte first
bytes xdr_text(const std::string& s);  // length, bytes, zeros to a multiple of 4
bytes cat(std::initializer_list<bytes> parts);

}  // namespace disklessd_test

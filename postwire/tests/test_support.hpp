// What postwire's unit tests share: capturing what is written on a stream,
// and building long texts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace postwire_test {

// Captures what a function writes on a stream.
template <typename F>
inline std::string captured(F write)
{
    char* data = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    write(out);
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

// A looked-up name as text, null shown as such.
inline std::string shown(const char* name)
{
    return name == nullptr ? "(null)" : '"' + std::string(name) + '"';
}

// `prefix` and then n times c. Built by appending: g++ 12 warns wrongly
// about "text" + std::string(n, c) when it optimises.
inline std::string repeated(std::string prefix, std::size_t n, char c)
{
    prefix.append(n, c);
    return prefix;
}

// How many descriptors the process holds open.
inline int open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

}  // namespace postwire_test

// The server-name file reader over an arbitrary file: the name is the
// first line that is neither empty nor a comment, whole and uncut, or none.
#include "server_name.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

// The expected name for a file without NUL bytes; "\n" stands for none.
std::string expected_name(const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        return line.size() < postwire::server_name_size ? line : "\n";
    }
    return "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    unsetenv("NNTPSERVER");
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int fd = memfd_create("nntpserver", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    postwire::server_name_buffer buffer{};
    const char* name = postwire::lookup_server_name(path, buffer);
    close(fd);
    if (name != nullptr) {
        check(std::strlen(name) < postwire::server_name_size);
        check(std::strchr(name, '\n') == nullptr);
        check(name[0] != '#');
    }
    if (text.find('\0') == std::string::npos) {
        const std::string want = expected_name(text);
        if (want == "\n")
            check(name == nullptr);
        else
            check(name != nullptr && want == name);
    }
    return 0;
}

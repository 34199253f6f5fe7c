/*
 * Gives a fuzz target its hosts and boot-parameter files and points nss_wrapper and the daemon's
 * settings at them. The set-up happens once, on the first call of either public function; later
 * writes replace the content behind the same path.
 */
#include "fuzz_world.hpp"

#include <stdlib.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "settings.hpp"

namespace disklessd_fuzz {

namespace {

std::string dir;
std::string hosts;
std::string params;

// A file in memory only, named by its descriptor's path: opened afresh by
// path like any file, and nothing left behind however the target ends.
std::string memory_file(const char* name)
{
    int fd = memfd_create(name, 0);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    // The descriptor is left open on purpose: the path leads to the file only while it is.
    return "/proc/self/fd/" + std::to_string(fd);
}

void write_file(const std::string& path, const std::string& content)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    // Buffered bytes may reach the file only at fclose, so its result counts too.
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

}  // namespace

const std::string& world_dir()
{
    // A filled dir marks the world as built.
    if (!dir.empty()) {
        return dir;
    }
    dir = "/proc/self/fd";
    hosts = memory_file("hosts");
    params = memory_file("bootparams");
    write_file(hosts, "127.0.0.1 localhost\n"
                      "198.18.0.10 client1.test.example client1\n"
                      "198.18.0.11 client2.test.example client2\n"
                      "198.18.0.12 nofile.test.example nofile\n"
                      "198.18.0.20 server1.test.example server1\n");
    write_file(params, "");
    setenv("NSS_WRAPPER_HOSTS", hosts.c_str(), 1);
    // The setting points into params, which must not change afterwards.
    disklessd::daemon_settings.params_file = params.c_str();
    return dir;
}

void write_params(const std::string& content)
{
    // Without this, params would still be empty on a first call.
    world_dir();
    write_file(params, content);
}

}  // namespace disklessd_fuzz

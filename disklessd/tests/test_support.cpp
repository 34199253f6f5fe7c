#include "test_support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace disklessd_test {

std::string longest_name()
{
    // Appended, not joined with +: g++ 12 warns falsely (stringop-overread)
    // about the joined form when it is inlined at an LTO link.
    std::string name(251, 'b');
    name.append(".tst");
    return name;
}

namespace {

std::string make_temp_dir()
{
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/disklessd-unit-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// Written before main, before any lookup.
struct fake_hosts {
    // Members are initialised in declaration order: hosts is built from dir, so dir must stay
    // first.
    std::string dir = make_temp_dir();
    std::string hosts = dir + "/hosts";
    pid_t owner = getpid();

    fake_hosts()
    {
        std::ofstream out(hosts);
        out << "127.0.0.1 localhost\n"
               "198.18.0.10 client1.test.example client1\n"
               "198.18.0.11 client2.test.example client2\n"
               "198.18.0.12 nofile.test.example nofile\n"
               "198.18.0.20 server1.test.example server1\n"
               "198.18.0.21 srv.test.example srv\n"
               // The first 255 characters of the over-long server name in
               // the procedure tests: a cut name would answer with this host.
               "198.18.0.30 "
            << std::string(255, 'a')
            << "\n"
               "198.18.0.31 "
            << longest_name()
            << "\n"
               // Its first 254 characters: a cut client name would be this host.
               "198.18.0.32 "
            << longest_name().substr(0, 254) << "\n";
        out.close();
        setenv("NSS_WRAPPER_HOSTS", hosts.c_str(), 1);
    }
    ~fake_hosts()
    {
        // A death test's child ends through exit() too; the hosts file is
        // the parent's, still needed by the tests that follow.
        if (getpid() != owner) {
            return;
        }
        // rmdir removes only an empty directory, so the file goes first.
        unlink(hosts.c_str());
        rmdir(dir.c_str());
    }
};

const fake_hosts the_hosts;

}  // namespace

temp_file::temp_file(const std::string& content)
{
    char pattern[] = "/tmp/disklessd-unit-file-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    path_ = pattern;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so each round carries on from done; empty content
    // skips the loop and leaves an empty file.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("write failed");
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

temp_file::~temp_file()
{
    unlink(path_.c_str());
}

std::FILE* memory_file(const std::string& content)
{
    std::FILE* file = std::tmpfile();
    if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
        throw std::runtime_error("tmpfile failed");
    }
    // Writing left the position at the end, where a reader would find nothing.
    std::rewind(file);
    return file;
}

bytes be32(std::int32_t v)
{
    // Unsigned, so that the shifts bring in zeros: -2 becomes ff ff ff fe.
    auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
}

bytes xdr_text(const std::string& s)
{
    bytes out = be32(static_cast<std::int32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    // The length word is itself four bytes, so padding the whole pads the text: "abcde" makes 9
    // bytes and gets three zeros.
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace disklessd_test

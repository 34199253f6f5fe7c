// Where the signature is found.
#include "signature.hpp"
#include "test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace postwire;
using namespace postwire_test;

TEST(SignaturePath, DotdirAndTilde)
{
    struct Case {
        const char* dir;
        const char* path;
    };
    const Case cases[] = {
        {"/home/pat", "/home/pat/.signature"},
        {"~/news", "/home/pat/news/.signature"},
        {"~", "/home/pat/.signature"},
        {"~other/x", "/home/patother/x/.signature"},
        {"/var/news/~pat", "/var/news/~pat/.signature"},
        {"", "/.signature"},
    };
    for (const auto& c : cases) {
        char path[256];
        ASSERT_TRUE(signature_path(path, sizeof path, c.dir, "/home/pat")) << c.dir;
        EXPECT_STREQ(path, c.path);
    }
}

TEST(SignaturePath, RefusesWhatDoesNotFit)
{
    char path[32];
    // "/home/pat/.signature" is 20 characters: fits; one more folder does not.
    EXPECT_TRUE(signature_path(path, sizeof path, "/home/pat", "/"));
    EXPECT_FALSE(signature_path(path, sizeof path, "~/a-longer-folder", "/home/pat"));
    // Exactly the buffer less one: fits with its NUL.
    const std::string dir(sizeof path - 1 - std::strlen("/.signature"), 'd');
    EXPECT_TRUE(signature_path(path, sizeof path, dir.c_str(), "/"));
    EXPECT_FALSE(signature_path(path, sizeof path, (dir + "d").c_str(), "/"));
}

// A signature that is not read (not a regular file) leaves no descriptor
// open behind it; one that is read, neither.
TEST(WriteSignature, ClosesWhatItOpened)
{
    const auto dir =
        std::filesystem::temp_directory_path() / ("postwire-signature-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir / "regular") << "one\n";
    for (const std::string& file : {fifo, dir.string(), (dir / "regular").string()}) {
        const int before = open_descriptors();
        captured([&](FILE* out) { write_signature(out, file.c_str()); });
        EXPECT_EQ(open_descriptors(), before) << file;
    }
    std::filesystem::remove_all(dir);
}
}  // namespace

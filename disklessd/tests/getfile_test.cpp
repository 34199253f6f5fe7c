/*
 * Calls the GETFILE procedure with plain client and key names and compares the reply, field by
 * field, with what the shared boot-parameter file should give. Each test starts from settings that
 * the fixture has just reset, so the one that wants trace output turns on debug_mode itself.
 * getfile() returns a null pointer when there is no answer, and the tests check for that before
 * they read the reply. Trace text is captured from standard error and compared whole.
 */
#include "getfile.hpp"

#include <gtest/gtest.h>

#include <string>

#include "procedure_fixture.hpp"

namespace {

using namespace disklessd_test;

class Getfile : public Procedures {};

TEST_F(Getfile, NoTraceWithoutDebugOrSyslog)
{
    testing::internal::CaptureStderr();
    getfile("client1", "root");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct getfile_case {
    const char* client;
    const char* file_id;
    const char* server;  // null: no answer
    const char* address;
    const char* path;
};

TEST_F(Getfile, Table)
{
    // These strings must live as long as cases, whose rows keep only pointers into them. fits has
    // 255 characters and prefix is its first 254, one on each side of the limit for a client name.
    const std::string fits = longest_name();
    const std::string path = longest_path();
    const std::string prefix = fits.substr(0, 254);
    const getfile_case cases[] = {
        {"client1", "root", "server1", "198.18.0.20", "/export/root/client1"},
        {"client1.test.example", "swap", "server1", "198.18.0.20", "/export/swap/client1"},
        {"client1", "colons", "srv", "198.18.0.21", "/a:b"},
        {"client1", "emptypath", "server1", "198.18.0.20", ""},
        {"client1", "fits", fits.c_str(), "198.18.0.31", "/q"},
        {"client1", "noserver", nullptr, nullptr, nullptr},  // empty server does not resolve
        {"client1", "nocolon", nullptr, nullptr, nullptr},
        {"client1", "ghost", nullptr, nullptr, nullptr},  // server does not resolve
        {"client1", "long", nullptr, nullptr, nullptr},   // server part over 255
        {"client1", "pathfits", "server1", "198.18.0.20", path.c_str()},
        {"client1", "pathlong", nullptr, nullptr, nullptr},  // a cut path would be another
        {"client1", "absent", nullptr, nullptr, nullptr},    // key the entry lacks
        {"client1", "dump", "", "0.0.0.0", ""},              // no dump key: no dump area
        {"client1", "Dump", nullptr, nullptr, nullptr},
        {"client1", "dumpx", nullptr, nullptr, nullptr},
        {"client2", "dump", "", "0.0.0.0", ""},  // dump value without ":"
        {"client2", "swap", nullptr, nullptr, nullptr},
        {"nofile", "dump", nullptr, nullptr, nullptr},      // too long is not "no dump area"
        {"server1", "root", nullptr, nullptr, nullptr},     // resolves, no entry
        {"ghost", "root", nullptr, nullptr, nullptr},       // does not resolve
        {fits.c_str(), "root", nullptr, nullptr, nullptr},  // 255 characters do not fit
        {prefix.c_str(), "root", "server1", "198.18.0.20", "/export/root/prefix"},
    };
    for (const auto& c : cases) {
        bp_getfile_res* res = getfile(c.client, c.file_id);
        std::string what = std::string(c.client) + "/" + c.file_id;
        // A null server means that the whole reply must be null, so the address and path of such a
        // row are not looked at.
        if (c.server == nullptr) {
            EXPECT_EQ(res, nullptr) << what;
            continue;
        }
        // Ends the test on a null reply, as the lines below read through res; a failed EXPECT_
        // check lets the other rows go on.
        ASSERT_NE(res, nullptr) << what;
        EXPECT_STREQ(res->server_name, c.server) << what;
        EXPECT_EQ(res->server_address.address_type, IP_ADDR_TYPE) << what;
        EXPECT_EQ(dotted(res->server_address), c.address) << what;
        EXPECT_STREQ(res->server_path, c.path) << what;
    }
}

TEST_F(Getfile, DumpAnsweredAsTheFirstCall)
{
    // Runs in a fresh process: nothing earlier has filled the reply buffers.
    bp_getfile_res* res = getfile("client1", "dump");
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(res->server_name, "");
    EXPECT_STREQ(res->server_path, "");
    EXPECT_EQ(dotted(res->server_address), "0.0.0.0");
}

TEST_F(Getfile, TraceQuotesWhatWasReceivedAsData)
{
    daemon_settings.debug_mode = true;
    testing::internal::CaptureStderr();
    getfile("client1", "root");
    // Neither name may act as a printf format: if %n or %s were taken as a directive, the trace
    // would differ or the call would write through a stray argument. This request fails, so the
    // failure line must carry the client's name unchanged too.
    getfile("%n%s", "%s%n");
    getfile("client1", "dump");
    getfile("client1", "pathlong");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "getfile got question for \"client1\" and file \"root\"\n"
              "returning server:server1 path:/export/root/client1 address: 198.18.0.20\n"
              "getfile got question for \"%n%s\" and file \"%s%n\"\n"
              "getfile failed for %n%s\n"
              "getfile got question for \"client1\" and file \"dump\"\n"
              "returning server: path: address: 0.0.0.0\n"
              "getfile got question for \"client1\" and file \"pathlong\"\n"
              "getfile failed for client1\n");
}

}  // namespace

/*
 * Runs the WHOAMI and GETFILE procedures against one boot-parameter file and checks the replies
 * and the trace text. The file's text is built once in params; for each test the fixture makes a
 * file of it, resets the global settings and points them at that file. whoami() and getfile() turn
 * plain strings into requests, and the reply pointer they return is null when there is no answer.
 * The expected names and addresses rest on what the resolver returns where the tests run.
 */
#include "procedures.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "settings.hpp"
#include "test_support.hpp"

namespace {

using namespace disklessd;
using disklessd_test::longest_name;
using disklessd_test::temp_file;

std::string dotted(const bp_address& a)
{
    unsigned char raw[4];
    load_ip_addr(a, raw);
    return format_dotted(raw);
}

std::string own_domain()
{
    // One byte more than getdomainname may fill, and zeroed, so the name ends in a NUL even when
    // all 255 bytes are used. The tests compare with this value because the domain name differs
    // from host to host.
    std::array<char, 256> name{};
    if (getdomainname(name.data(), 255) != 0) {
        return "";
    }
    return name.data();
}

std::string longest_path()
{
    return "/" + std::string(790, 'p');
}

// The first entry runs on without a line feed up to the x after the pathlong value, so all those
// keys belong to client1, which has no dump key. client1 is listed by its short name and client2
// by its official one. The last two entries have names that differ only by one final character.
const std::string params =
    "# boot parameters of the test clients\n"
    "client1 root=server1:/export/root/client1 swap=server1:/export/swap/client1 "
    "colons=srv:/a:b emptypath=server1: noserver=:/export/x nocolon=server1 ghost=ghost:/x "
    "long=" +
    std::string(256, 'a') + ":/p fits=" + longest_name() +
    ":/q "
    // The value buffer holds 799 characters: with "server1:" a path of 791.
    "pathfits=server1:" +
    longest_path() + " pathlong=server1:" + longest_path() +
    "x\n"
    "client2.test.example dump=nocolon\n"
    "nofile.test.example dump=server1:" +
    longest_path() + "x\n" +
    // A client named with 255 characters, and one whose name is its first 254.
    longest_name() + " root=server1:/export/root/long\n" + longest_name().substr(0, 254) +
    " root=server1:/export/root/prefix\n";

class Procedures : public testing::Test {
protected:
    void SetUp() override
    {
        // A fresh value clears what an earlier test set in the global settings, such as
        // debug_mode; the path and the router have to be filled in after it.
        daemon_settings = daemon_settings_t{};
        daemon_settings.params_file = file.path();
        inet_aton("198.18.0.1", &daemon_settings.configured_router);
    }
    temp_file file{params};
};

bp_whoami_res* whoami(const char* address)
{
    in_addr a{};
    inet_aton(address, &a);
    unsigned char raw[4];
    std::memcpy(raw, &a, 4);
    bp_whoami_arg arg{};
    store_ip_addr(arg.client_address, raw);
    return answer_whoami(&arg, nullptr);
}

bp_getfile_res* getfile(const char* client, const char* file_id)
{
    // The copies give the request writable text. They end with this call, so only the reply may be
    // read afterwards.
    std::string name = client;
    std::string id = file_id;
    bp_getfile_arg arg{name.data(), id.data()};
    return answer_getfile(&arg, nullptr);
}

TEST(FormatDotted, EachByteAsZeroTo255)
{
    // As unsigned char, 168 and 200 stay positive; read as signed bytes they would come out as -88
    // and -56.
    const unsigned char a[4] = {192, 168, 1, 200};
    EXPECT_STREQ(format_dotted(a), "192.168.1.200");
    const unsigned char b[4] = {255, 255, 255, 255};
    EXPECT_STREQ(format_dotted(b), "255.255.255.255");
}

struct whoami_case {
    const char* address;
    const char* name;  // null: no answer
};

TEST_F(Procedures, WhoamiTable)
{
    const std::string prefix = longest_name().substr(0, 254);
    const whoami_case cases[] = {
        {"198.18.0.10", "client1"},               // listed under its short name
        {"198.18.0.11", "client2.test.example"},  // listed under its official name
        {"198.18.0.12", "nofile.test.example"},   // an entry with no keys is an entry
        {"198.18.0.20", nullptr},                 // known host, no line in the file
        {"198.18.0.99", nullptr},                 // no reverse entry
        {"198.18.0.31", nullptr},                 // a name of 255 characters does not fit
        {"198.18.0.32", prefix.c_str()},          // its 254-character prefix does
    };
    for (const auto& c : cases) {
        bp_whoami_res* res = whoami(c.address);
        // For a null name the row is done once the reply is null; there are no fields to compare.
        if (c.name == nullptr) {
            EXPECT_EQ(res, nullptr) << c.address;
            continue;
        }
        ASSERT_NE(res, nullptr) << c.address;
        EXPECT_STREQ(res->client_name, c.name);
        EXPECT_EQ(res->domain_name, own_domain());
        EXPECT_EQ(res->router_address.address_type, IP_ADDR_TYPE);
        EXPECT_EQ(dotted(res->router_address), "198.18.0.1");  // the same for every client
    }
}

TEST_F(Procedures, WhoamiTrace)
{
    daemon_settings.debug_mode = true;
    testing::internal::CaptureStderr();
    // Three ways to end: answered, no reverse entry, and a host that the file does not list. The
    // second has no "This is host" line since no name was found, and the first shows the official
    // name but returns client1, as the file lists it.
    whoami("198.18.0.10");
    whoami("198.18.0.99");
    whoami("198.18.0.20");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "disklessd: whoami got question for 198.18.0.10\n"
              "This is host client1.test.example\n"
              "Returning client1   " +
                  own_domain() +
                  "    198.18.0.1\n"
                  "disklessd: whoami got question for 198.18.0.99\n"
                  "whoami failed\n"
                  "disklessd: whoami got question for 198.18.0.20\n"
                  "This is host server1.test.example\n"
                  "whoami failed\n");
}

TEST_F(Procedures, NoTraceWithoutDebugOrSyslog)
{
    testing::internal::CaptureStderr();
    whoami("198.18.0.10");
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

TEST_F(Procedures, GetfileTable)
{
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
        if (c.server == nullptr) {
            EXPECT_EQ(res, nullptr) << what;
            continue;
        }
        ASSERT_NE(res, nullptr) << what;
        EXPECT_STREQ(res->server_name, c.server) << what;
        EXPECT_EQ(res->server_address.address_type, IP_ADDR_TYPE) << what;
        EXPECT_EQ(dotted(res->server_address), c.address) << what;
        EXPECT_STREQ(res->server_path, c.path) << what;
    }
}

TEST_F(Procedures, DumpAnsweredAsTheFirstCall)
{
    // Runs in a fresh process: nothing earlier has filled the reply buffers.
    bp_getfile_res* res = getfile("client1", "dump");
    ASSERT_NE(res, nullptr);
    // EXPECT_STREQ tells an empty string from a null pointer, so the reply must point to real,
    // empty texts.
    EXPECT_STREQ(res->server_name, "");
    EXPECT_STREQ(res->server_path, "");
    EXPECT_EQ(dotted(res->server_address), "0.0.0.0");
}

TEST_F(Procedures, GetfileTraceQuotesWhatWasReceivedAsData)
{
    daemon_settings.debug_mode = true;
    testing::internal::CaptureStderr();
    getfile("client1", "root");
    // Percent signs show whether the trace passes names as arguments or as the format itself; only
    // the first prints them unchanged.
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

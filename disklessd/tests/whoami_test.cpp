#include "whoami.hpp"

#include <gtest/gtest.h>

#include <string>

#include "procedure_fixture.hpp"

namespace {

using namespace disklessd_test;

class Whoami : public Procedures {};

struct whoami_case {
    const char* address;
    const char* name;  // null: no answer
};

TEST_F(Whoami, Table)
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

TEST_F(Whoami, Trace)
{
    daemon_settings.debug_mode = true;
    testing::internal::CaptureStderr();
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

TEST_F(Whoami, NoTraceWithoutDebugOrSyslog)
{
    testing::internal::CaptureStderr();
    whoami("198.18.0.10");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

// The resolver cache over the tests' hosts file (nss_wrapper): what a
// cache-only attempt finds after a real lookup tells what was kept.
#include "resolver_cache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "settings.hpp"

namespace {

using namespace disklessd;

// Settings and cached answers outlive a single test, so each test starts from default settings and
// an empty cache, and leaves no answers to the next.
class ResolverCache : public testing::Test {
protected:
    void SetUp() override
    {
        daemon_settings = daemon_settings_t{};
        forget_resolver_answers();
    }
    void TearDown() override { forget_resolver_answers(); }

    // What a cache-only attempt gets for name.
    static resolve_status kept(const char* name)
    {
        // While this object lives, host_by_name reports deferred for a name that is not in the
        // cache instead of asking the resolver. A status of known or unknown therefore proves that
        // the answer was kept.
        cache_only_attempt attempt;
        host_answer answer;
        resolve_status status = host_by_name(name, answer);
        EXPECT_EQ(attempt.deferred(), status == resolve_status::deferred);
        return status;
    }
};

TEST_F(ResolverCache, KeepsKnownAndUnknownAnswersAndTheirContent)
{
    struct {
        const char* name;
        resolve_status status;
        const char* official;
    } cases[] = {
        {"client1", resolve_status::known, "client1.test.example"},
        {"server1.test.example", resolve_status::known, "server1.test.example"},
        {"nosuch.test.example", resolve_status::unknown, ""},
    };
    // Each name is tried three times: a cache-only try defers, a real lookup fills the cache, and
    // a second cache-only try must give the same status. A name that does not exist is kept too,
    // as unknown.
    for (const auto& c : cases) {
        EXPECT_EQ(kept(c.name), resolve_status::deferred) << c.name;
        host_answer asked;
        EXPECT_EQ(host_by_name(c.name, asked), c.status) << c.name;
        {
            cache_only_attempt attempt;
            host_answer again;
            EXPECT_EQ(host_by_name(c.name, again), c.status) << c.name;
            EXPECT_FALSE(attempt.deferred());
            if (c.status == resolve_status::known) {
                EXPECT_EQ(again.official_name, c.official);
                EXPECT_EQ(again.addresses, asked.addresses);
            }
        }
    }
    host_answer server;
    ASSERT_EQ(host_by_name("server1", server), resolve_status::known);
    EXPECT_EQ(server.addresses, (std::vector<ipv4_bytes>{{198, 18, 0, 20}}));

    // Reverse entries are kept by address.
    host_answer reverse;
    {
        cache_only_attempt attempt;
        // client1 was already looked up by name in the loop, yet its address is deferred here: a
        // forward answer does not fill the reverse entry.
        EXPECT_EQ(host_by_address({198, 18, 0, 10}, reverse), resolve_status::deferred);
    }
    EXPECT_EQ(host_by_address({198, 18, 0, 10}, reverse), resolve_status::known);
    EXPECT_EQ(reverse.official_name, "client1.test.example");
    EXPECT_EQ(host_by_address({198, 18, 0, 99}, reverse), resolve_status::unknown);
    // Lives to the end of the test, so both lookups below can be answered from the cache only.
    cache_only_attempt attempt;
    EXPECT_EQ(host_by_address({198, 18, 0, 10}, reverse), resolve_status::known);
    EXPECT_EQ(host_by_address({198, 18, 0, 99}, reverse), resolve_status::unknown);
    EXPECT_FALSE(attempt.deferred());
}

TEST_F(ResolverCache, ZeroSecondsKeepsNothing)
{
    // With a lifetime of zero the real lookup still answers, but its result is not stored.
    daemon_settings.cache_seconds = 0;
    host_answer answer;
    EXPECT_EQ(host_by_name("client1", answer), resolve_status::known);
    EXPECT_EQ(kept("client1"), resolve_status::deferred);
    EXPECT_EQ(kept_resolver_answers(), 0u);
}

TEST_F(ResolverCache, AnswersExpireAndAHangUpForgetsThem)
{
    daemon_settings.cache_seconds = 1;
    host_answer answer;
    host_by_name("client1", answer);
    host_by_name("client2", answer);
    EXPECT_EQ(kept("client1"), resolve_status::known);
    // Called well within the one-second lifetime, so the deferrals that follow come from
    // forgetting and not from expiry.
    forget_resolver_answers();
    EXPECT_EQ(kept("client1"), resolve_status::deferred);
    EXPECT_EQ(kept("client2"), resolve_status::deferred);

    host_by_name("client1", answer);
    // Outlasts the one-second lifetime by 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(kept("client1"), resolve_status::deferred);
}

TEST_F(ResolverCache, AFullTableDropsItsOldestAnswers)
{
    host_answer answer;
    // snprintf, not "h" + std::to_string(i): g++ 12 at -O3 draws a false
    // -Wrestrict warning from the string concatenation.
    auto name_of = [](std::size_t i) {
        // Room for the longest name: 1 letter, up to 20 digits of a 64-bit number, 8 characters of
        // suffix and the NUL make 30. The array is returned by value and lives through the call
        // that uses its data().
        std::array<char, 32> name{};
        std::snprintf(name.data(), name.size(), "h%zu.nowhere", i);
        return name;
    };
    // Looks up one name more than the table may hold, so h0 has to go. The size is checked as at
    // most the bound, which leaves the table free to drop several entries at once.
    for (std::size_t i = 0; i <= max_kept_answers; ++i) {
        host_by_name(name_of(i).data(), answer);
    }
    EXPECT_LE(kept_resolver_answers(), max_kept_answers);
    EXPECT_EQ(kept("h0.nowhere"), resolve_status::deferred);
    // Unknown means the newest answer is still kept; had it been dropped, the status would be
    // deferred.
    EXPECT_EQ(kept(name_of(max_kept_answers).data()), resolve_status::unknown);
}

TEST_F(ResolverCache, OutsideAnAttemptNothingIsDeferred)
{
    host_answer answer;
    {
        cache_only_attempt attempt;
        host_by_name("client1", answer);
        // Read while the attempt is alive; once its scope ends the flag is down again, and the
        // same lookup reaches the resolver.
        EXPECT_TRUE(lookup_deferred());
    }
    EXPECT_FALSE(lookup_deferred());
    EXPECT_EQ(host_by_name("client1", answer), resolve_status::known);
}

}  // namespace

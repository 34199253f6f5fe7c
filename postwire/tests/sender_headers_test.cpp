// The generated From, Path and Originator lines and the full name.
#include "sender_headers.hpp"
#include "test_support.hpp"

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

passwd user_entry(const char* login, const char* gecos, const char* home = "/home/pat")
{
    passwd user{};
    user.pw_name = const_cast<char*>(login);
    user.pw_gecos = const_cast<char*>(gecos);
    user.pw_dir = const_cast<char*>(home);
    return user;
}

TEST(FullName, AmpersandAndCommaCut)
{
    struct Case {
        const char* name_env;
        const char* login;
        const char* gecos;
        const char* full;
    };
    const Case cases[] = {
        {nullptr, "pat", "& Example,Room 4", "Pat Example"},
        {nullptr, "pat", "Pat Example", "Pat Example"},
        {nullptr, "pat", ",Room 4", ""},
        {nullptr, "pat", "", ""},
        {nullptr, "pat", "&&,&", "PatPat"},
        {nullptr, "x", "& & ", "X X "},
        {nullptr, "9lives", "&", "9lives"},
        {"Dr. & Co, Ltd", "pat", "& Example,Room 4", "Dr. Pat Co, Ltd"},
        {"", "pat", "& Example", ""},
    };
    for (const auto& c : cases) {
        if (c.name_env != nullptr)
            setenv("NAME", c.name_env, 1);
        else
            unsetenv("NAME");
        const passwd user = user_entry(c.login, c.gecos);
        EXPECT_EQ(captured([&](FILE* out) { write_full_name(out, user); }), c.full) << c.gecos;
    }
    unsetenv("NAME");
}

TEST(SenderHeader, FromAndPathLines)
{
    unsetenv("NAME");
    const char* const host = "client.test";
    const passwd user = user_entry("pat", "& Example,Room 4");
    EXPECT_EQ(
        captured([&](FILE* out) { write_sender_header_to(out, sender_line::from, user, host); }),
        "From: pat@client.test (Pat Example)\r\n");
    EXPECT_EQ(
        captured([&](FILE* out) { write_sender_header_to(out, sender_line::path, user, host); }),
        "Path: client.test!pat\r\n");
    EXPECT_EQ(captured([&](FILE* out) {
                  write_sender_header_to(out, static_cast<sender_line>(3), user, host);
              }),
              "");
}

TEST(SenderHeader, ControlCharactersGoOutAsBlanks)
{
    unsetenv("NAME");
    const char* const host = "client\r\n.test";
    const passwd user = user_entry("p\x1bt", "\x7f& E\txample\n");
    EXPECT_EQ(
        captured([&](FILE* out) { write_sender_header_to(out, sender_line::from, user, host); }),
        "From: p t@client  .test ( P t E xample )\r\n");
    EXPECT_EQ(
        captured([&](FILE* out) { write_sender_header_to(out, sender_line::path, user, host); }),
        "Path: client  .test!p t\r\n");
    EXPECT_EQ(captured([&](FILE* out) { write_originator_line(out, "p\x1bt", host); }),
              "Originator: p t@client  .test\r\n");
    // Bytes from 128 up are text (a name in UTF-8), not control characters.
    setenv("NAME",
           "Ren\xc3\xa9"
           "e \x01",
           1);
    EXPECT_EQ(captured([&](FILE* out) { write_full_name(out, user); }), "Ren\xc3\xa9"
                                                                        "e  ");
    unsetenv("NAME");
}

}  // namespace

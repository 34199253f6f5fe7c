// The header part: recognising its lines.
#include "header_part.hpp"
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

TEST(HeaderPrefixEqual, Table)
{
    struct Case {
        const char* line;
        const char* name;
        std::size_t n;
        bool equal;
    };
    const Case cases[] = {
        {"From: pat", "From:", 5, true},
        {"FROM: pat", "From:", 5, true},
        {"from: pat", "From:", 5, true},
        {"fRoM:x", "From:", 5, true},
        {"From :", "From:", 5, false},
        {"Fro", "From:", 5, false},
        {"", "From:", 5, false},
        {"Path:x", "Path:", 5, true},
        {"Pathe", "Path:", 5, false},
        {"ab", "AB", 5, true},
        {"From-Agent: x", "From:", 5, false},
        {"Path-Info: x", "Path:", 5, false},
        {"Fromage: x", "From:", 5, false},
        {"PATH: x", "Path:", 5, true},
        {"abc", "ab", 5, false},
        {"xyz", "abc", 0, true},
        {"From:", "From:", 5, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(header_prefix_equal(c.line, c.name, c.n), c.equal) << '"' << c.line << '"';
}

TEST(LooksLikeHeader, Table)
{
    struct Case {
        const char* line;
        bool header;
    };
    const Case cases[] = {
        {"Subject: hi", true},          {"X-Extra: a:b", true},
        {"Subject:  two blanks", true}, {" continued", true},
        {"\tcontinued", true},          {"Subject:hi", false},
        {"Subject : hi", false},        {"Subject:", false},
        {"Subject:\tx", false},         {"1st: x", false},
        {"plain text", false},          {"", false},
        {".hidden: x", false},          {"From:someone", false},
        {"\xe9t\xe9: x", false},        {"X-Note:tight", false},
        {"X-Note:tight and: x", false}, {"From-Agent: x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_header(c.line), c.header) << '"' << c.line << '"';
}

}  // namespace

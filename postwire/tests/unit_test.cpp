// Unit tests of postwire's pure pieces: header recognition, the full name
// and signature path of the sender lines, the server name lookup and the
// reply line discipline.
#include "clientlib.hpp"
#include "header.hpp"
#include "sender.hpp"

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

TEST(FoldLower, CapitalsOnly) {
  struct Case { char in, out; };
  const Case cases[] = {{'A', 'a'}, {'Z', 'z'}, {'M', 'm'}, {'a', 'a'}, {'z', 'z'}, {'@', '@'},
                        {'[', '['}, {'0', '0'}, {':', ':'}, {'\0', '\0'}};
  for (const auto& c : cases) EXPECT_EQ(fold_lower(c.in), c.out) << c.in;
  for (int b = 128; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(fold_lower(c), c) << b;
  }
}

TEST(HeaderPrefixEqual, Table) {
  struct Case { const char* line; const char* name; std::size_t n; bool equal; };
  const Case cases[] = {
      {"From: pat", "From:", 5, true},   {"FROM: pat", "From:", 5, true},
      {"from: pat", "From:", 5, true},   {"fRoM:x", "From:", 5, true},
      {"From :", "From:", 5, false},     {"Fro", "From:", 5, false},
      {"", "From:", 5, false},           {"Path:x", "Path:", 5, true},
      {"Pathe", "Path:", 5, false},      {"ab", "AB", 5, true},
      {"abc", "ab", 5, false},           {"xyz", "abc", 0, true},
      {"From:", "From:", 5, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(header_prefix_equal(c.line, c.name, c.n), c.equal) << '"' << c.line << '"';
}

TEST(LooksLikeHeader, Table) {
  struct Case { const char* line; bool header; };
  const Case cases[] = {
      {"Subject: hi", true},     {"X-Extra: a:b", true},   {"Subject:  two blanks", true},
      {" continued", true},      {"\tcontinued", true},    {"Subject:hi", false},
      {"Subject : hi", false},   {"Subject:", false},      {"Subject:\tx", false},
      {"1st: x", false},         {"plain text", false},    {"", false},
      {".hidden: x", false},     {"From:someone", false},  {"\xe9t\xe9: x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_header(c.line), c.header) << '"' << c.line << '"';
}

// Captures what a function writes on a stream.
template <typename F>
std::string captured(F write) {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  write(out);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

// A looked-up name as text, null shown as such.
std::string shown(const char* name) { return name == nullptr ? "(null)" : '"' + std::string(name) + '"'; }

passwd user_entry(const char* login, const char* gecos, const char* home = "/home/pat") {
  passwd user{};
  user.pw_name = const_cast<char*>(login);
  user.pw_gecos = const_cast<char*>(gecos);
  user.pw_dir = const_cast<char*>(home);
  return user;
}

TEST(FullName, AmpersandAndCommaCut) {
  struct Case { const char* name_env; const char* login; const char* gecos; const char* full; };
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

TEST(SenderHeader, FromAndPathLines) {
  unsetenv("NAME");
  std::snprintf(local_host, sizeof local_host, "%s", "client.test");
  const passwd user = user_entry("pat", "& Example,Room 4");
  EXPECT_EQ(captured([&](FILE* out) { write_sender_header_to(out, sender_from_line, user); }),
            "From: pat@client.test (Pat Example)\r\n");
  EXPECT_EQ(captured([&](FILE* out) { write_sender_header_to(out, sender_path_line, user); }),
            "Path: client.test!pat\r\n");
  EXPECT_EQ(captured([&](FILE* out) { write_sender_header_to(out, 3, user); }), "");
}

TEST(SignaturePath, DotdirAndTilde) {
  struct Case { const char* dir; const char* path; };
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

TEST(SignaturePath, RefusesWhatDoesNotFit) {
  char path[32];
  // "/home/pat/.signature" is 20 characters: fits; one more folder does not.
  EXPECT_TRUE(signature_path(path, sizeof path, "/home/pat", "/"));
  EXPECT_FALSE(signature_path(path, sizeof path, "~/a-longer-folder", "/home/pat"));
  // Exactly the buffer less one: fits with its NUL.
  const std::string dir(sizeof path - 1 - std::strlen("/.signature"), 'd');
  EXPECT_TRUE(signature_path(path, sizeof path, dir.c_str(), "/"));
  EXPECT_FALSE(signature_path(path, sizeof path, (dir + "d").c_str(), "/"));
}

class ServerName : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("NNTPSERVER");
    dir_ = std::filesystem::temp_directory_path() /
           ("postwire-unit-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    unsetenv("NNTPSERVER");
    std::filesystem::remove_all(dir_);
  }
  std::string file(const std::string& text) {
    const auto path = dir_ / "nntpserver";
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  const char* lookup(const std::string& text) { return lookup_server_name(file(text).c_str()); }
  std::filesystem::path dir_;
};

TEST_F(ServerName, FromTheFile) {
  struct Case { const char* text; const char* name; };
  const Case cases[] = {
      {"news.test\n", "news.test"},
      {"news.test", "news.test"},
      {"# our server\n\n#\n\nnews.test\nother.test\n", "news.test"},
      {"  # not a comment\n", "  # not a comment"},
      {"news.test # the remark stays\n", "news.test # the remark stays"},
      {"news.test  \n", "news.test  "},
      {"\n\n# only remarks\n#\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const char* name = lookup(c.text);
    if (c.name == nullptr)
      EXPECT_EQ(name, nullptr) << c.text;
    else
      EXPECT_STREQ(name, c.name) << c.text;
  }
}

TEST_F(ServerName, LongLines) {
  // A long remark is skipped whole; its tail is not a name.
  EXPECT_STREQ(lookup("#" + std::string(400, 'r') + "\nnews.test\n"), "news.test");
  // 255 characters fit; 256 would be cut, so they are refused.
  const std::string fits(255, 'n');
  EXPECT_EQ(shown(lookup(fits + "\n")), shown(fits.c_str()));
  EXPECT_EQ(lookup(fits + "n\n"), nullptr);
}

TEST_F(ServerName, EnvironmentFirst) {
  const std::string path = file("news.test\n");
  setenv("NNTPSERVER", "env.test", 1);
  EXPECT_STREQ(lookup_server_name(path.c_str()), "env.test");
  setenv("NNTPSERVER", "", 1);
  EXPECT_STREQ(lookup_server_name(path.c_str()), "");
  EXPECT_STREQ(lookup_server_name(nullptr), "");
  setenv("NNTPSERVER", std::string(255, 'e').c_str(), 1);
  EXPECT_EQ(shown(lookup_server_name(nullptr)), shown(std::string(255, 'e').c_str()));
  setenv("NNTPSERVER", std::string(256, 'e').c_str(), 1);
  EXPECT_EQ(lookup_server_name(path.c_str()), nullptr);
}

TEST_F(ServerName, NoFile) {
  EXPECT_EQ(lookup_server_name(nullptr), nullptr);
  EXPECT_EQ(lookup_server_name((dir_ / "missing").c_str()), nullptr);
}

TEST(ServerReadLine, CutsAndPieces) {
  std::string wire = "200 ready\r\n240 ok\n340 a\rb\r\nlast";
  wire += "\r\n" + std::string(300, 'x') + "\r\nnext\r\n";
  server_in = fmemopen(wire.data(), wire.size(), "r");
  ASSERT_NE(server_in, nullptr);
  std::vector<std::string> lines;
  char buffer[256];
  while (server_read_line(buffer, sizeof buffer) == 0) lines.emplace_back(buffer);
  EXPECT_EQ(buffer[0], '\0');
  const std::vector<std::string> expected = {"200 ready", "240 ok", "340 a", "last",
                                             std::string(255, 'x'), std::string(45, 'x'), "next"};
  EXPECT_EQ(lines, expected);
  std::fclose(server_in);
  server_in = nullptr;
}

TEST(ServerReadLine, SkipRestOfLongLine) {
  std::string wire = std::string(300, 'y') + "\r\n205 bye\r\n";
  server_in = fmemopen(wire.data(), wire.size(), "r");
  ASSERT_NE(server_in, nullptr);
  char buffer[16];
  ASSERT_EQ(server_read_line(buffer, sizeof buffer), 0);
  server_skip_rest_of_line();
  ASSERT_EQ(server_read_line(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "205 bye");
  server_skip_rest_of_line();  // the line was whole: nothing more is eaten
  EXPECT_EQ(server_read_line(buffer, sizeof buffer), -1);
  std::fclose(server_in);
  server_in = nullptr;
}

}  // namespace

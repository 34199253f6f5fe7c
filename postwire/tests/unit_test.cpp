// Unit tests of postwire's pure pieces: header recognition, the article
// sender, the full name and signature path of the sender lines, the server
// name lookup, the reply line discipline and the .netrc reader.
#include "article.hpp"
#include "clientlib.hpp"
#include "header.hpp"
#include "netrc.hpp"
#include "sender.hpp"

#include <fcntl.h>
#include <sys/mman.h>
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

// Runs the pieces of the program against tables of input and expected output, without a network.
// Articles are read from a memory file and sent into the string `written`; server replies come
// from a memory stream put in the global server_in; header lines are captured from another memory
// stream. Tests of the server name and the login file work in a temporary directory named after
// process and test. Several inputs are process-wide (server_in, body_scan_mode, local_host, NAME,
// NNTPSERVER), so they must be set before the call, and a test that leaves one changed can affect
// the next.
TEST(FoldLower, CapitalsOnly)
{
    struct Case {
        char in, out;
    };
    // "@" and "[" are the neighbours of "A" and "Z" in ASCII, so a range that is one too wide at
    // either end fails here.
    const Case cases[] = {{'A', 'a'}, {'Z', 'z'}, {'M', 'm'}, {'a', 'a'}, {'z', 'z'},
                          {'@', '@'}, {'[', '['}, {'0', '0'}, {':', ':'}, {'\0', '\0'}};
    for (const auto& c : cases)
        EXPECT_EQ(fold_lower(c.in), c.out) << c.in;
    // Where char is signed these values are negative (128 becomes -128). They must come back
    // unchanged, not be taken for capitals.
    for (int b = 128; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(fold_lower(c), c) << b;
    }
}

TEST(HeaderPrefixEqual, Table)
{
    struct Case {
        const char* line;
        const char* name;
        std::size_t n;
        bool equal;
    };
    // n is an upper bound, not a required length: "ab" and "AB" are equal with n of 5 because both
    // end together, while "abc" against "ab" differs at the third place, where one has ended. With
    // n of 0 nothing is compared and the result is true.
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
    // A header is a letter-led name, a colon and then a blank, or a line that begins with a blank
    // or tab as a continuation. A tab after the colon does not count, nor does a blank before it.
    // The first colon decides: "X-Note:tight and: x" is refused although a later colon has its
    // blank.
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

// Captures what a function writes on a stream.
template <typename F>
std::string captured(F write)
{
    char* data = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    write(out);
    // The buffer and its size are only settled once the stream is flushed or closed, so the close
    // must come before the text is built.
    std::fclose(out);
    // Built from the size, not up to a NUL, so a NUL that was written would show in a comparison.
    std::string text(data, size);
    // open_memstream allocates with malloc, and the caller has to free the buffer.
    std::free(data);
    return text;
}

// A looked-up name as text, null shown as such.
std::string shown(const char* name)
{
    // The quotes keep a null apart from a name that reads (null). The null check must come first,
    // as a string cannot be built from a null pointer.
    return name == nullptr ? "(null)" : '"' + std::string(name) + '"';
}

// `prefix` and then n times c. Built by appending: g++ 12 warns wrongly
// about "text" + std::string(n, c) when it optimises.
std::string repeated(std::string prefix, std::size_t n, char c)
{
    prefix.append(n, c);
    return prefix;
}

// A descriptor that reads `text` from its start.
int input_of(const std::string& text)
{
    // A memory file takes an article of any length here before anyone reads it; a pipe would fill
    // up and block the write. The caller closes the descriptor.
    const int fd = memfd_create("postwire-article", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // write may take fewer bytes than asked, so the loop goes on from `done`. An empty text skips
    // the loop and gives a descriptor already at its end.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    // Writing left the offset at the end; without this the sender would see an empty article.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// What the article sender wrote, in order.
std::string written;

bool write_down(const char* data, std::size_t size)
{
    // The output arrives in pieces that may depend on the block size, so they are joined and only
    // the whole is compared.
    written.append(data, size);
    return true;
}

bool mark_generated_lines(bool path_seen, bool from_seen)
{
    // The marker shows both where in the output the callback ran and what it was told: an article
    // with its own From line but no Path leaves "[generated path=0 from=1]".
    written += "[generated path=" + std::to_string(path_seen ? 1 : 0) +
               " from=" + std::to_string(from_seen ? 1 : 0) + "]\r\n";
    return true;
}

// What send_article writes for `article`, read in blocks of `block_size`,
// its body scanned as `scan` says.
std::string sent(const std::string& article, std::size_t block_size,
                 body_scan scan = body_scan::vector)
{
    // The scan is chosen through a global, not an argument. It is put back to vector below so that
    // later tests are not run with the plain scan by accident.
    body_scan_mode = scan;
    const int fd = input_of(article);
    std::vector<char> block(block_size);
    // The callbacks only append, so text from the previous call has to go first.
    written.clear();
    const send_result result =
        send_article(fd, std::span<char>(block), write_down, mark_generated_lines);
    close(fd);
    body_scan_mode = body_scan::vector;
    // A failure gives a text that no case expects, so it cannot pass for an article that rightly
    // sends nothing.
    return result == send_result::done ? written : "(failed)";
}

TEST(SendArticle, EveryLineWholeAtEveryBlockSizeAndScan)
{
    // What is expected when the article has neither a From nor a Path line of its own.
    const std::string gen = "[generated path=0 from=0]\r\n";
    // 599 characters and the dot put before them in the table make the 600 of the case's name; the
    // 99999 below work the same way. "X-Long: " is 8 characters, so it takes 592 more to reach
    // 600.
    const std::string a600 = std::string(599, 'a');
    const std::string b100k = std::string(99999, 'b');
    const std::string x600 = repeated("X-Long: ", 592, 'x');
    const std::string huge = repeated("X-Huge: ", 100000, 'h');
    const std::string no_header = std::string(100000, 'n');
    const std::string folded = repeated(" ", 70000, 'f');
    // Body lines of every length up to three vector widths, so that a line
    // feed falls on every place of a 16-byte scan; some begin with a dot,
    // some end with CR LF.
    std::string every_length = "S: x\n\n";
    std::string every_length_sent = "S: x\r\n" + gen + "\r\n";
    // Dots come at multiples of 3 and plain line feeds at even n, so the two vary independently. n
    // = 3 gives ".yyy" with CR LF and is sent as "..yyy"; n = 4 gives "yyyy" with a line feed
    // alone and is sent with CR LF.
    for (std::size_t n = 0; n <= 48; ++n) {
        const std::string line = repeated(n % 3 == 0 ? "." : "", n, 'y');
        every_length += line + (n % 2 == 0 ? "\n" : "\r\n");
        every_length_sent += (n % 3 == 0 ? "." : "") + line + "\r\n";
    }
    // A header name longer than any small window, well within what is judged.
    const std::string long_name = repeated("X-", 2000, 'n') + ": v";
    // As long as the name above but with no blank after its colon, so the whole line must be
    // dropped, however many blocks its name spans.
    const std::string long_tight = repeated("X-", 2000, 't') + ":tight";
    // The CR of its line end is the last byte that is judged.
    const std::string cut_at_cr = repeated("X-Cut: ", header_judge_size - 1 - 7, 'c');
    struct Case {
        const char* what;
        std::string article, wire;
    };
    // Line ends go out as CR LF, one is added if the last line lacks it, and a dot that begins a
    // body line is doubled. Only a CR directly before a line feed belongs to the line end:
    // "c\r\r\n" keeps one CR as text, and a final "d\r" goes out as "d\r\r\n". Lines that are not
    // headers, and empty lines before the first header, are dropped. The generated lines come at
    // the empty line that ends the headers, so input that stops earlier has none.
    const Case cases[] = {
        {"dot lines", "Subject: s\n\n.\n.dot\nbody\n",
         "Subject: s\r\n" + gen + "\r\n..\r\n..dot\r\nbody\r\n"},
        {"CRLF lines", "Subject: s\r\nFrom: a@b.test\r\n\r\n.x\r\n\r\nlast\r\n",
         "Subject: s\r\nFrom: a@b.test\r\n[generated path=0 from=1]\r\n\r\n..x\r\n\r\nlast\r\n"},
        {"a CR not before a line feed stays", "S: x\n\na\rb\r\nc\r\r\nd\r",
         "S: x\r\n" + gen + "\r\na\rb\r\nc\r\r\nd\r\r\n"},
        {"body lines of every length", every_length, every_length_sent},
        {"a 600-character body line", "S: x\n\n." + a600 + "\n",
         "S: x\r\n" + gen + "\r\n.." + a600 + "\r\n"},
        {"a 100 000-character body line", "S: x\n\n." + b100k + "\r\nend",
         "S: x\r\n" + gen + "\r\n.." + b100k + "\r\nend\r\n"},
        {"a 600-character header line", x600 + "\r\nPath: p!q\n\n.\n",
         x600 + "\r\nPath: p!q\r\n[generated path=1 from=0]\r\n\r\n..\r\n"},
        {"a header line longer than is judged", huge + "\n\nb\n",
         huge + "\r\n" + gen + "\r\nb\r\n"},
        {"a line end whose CR is the last byte judged", cut_at_cr + "\r\n\n",
         cut_at_cr + "\r\n" + gen + "\r\n"},
        {"a CR that is the last byte judged, in the line", cut_at_cr + "\rmore\n\n",
         cut_at_cr + "\rmore\r\n" + gen + "\r\n"},
        {"a CR not before a line feed in the header part", "S: a\rb\r\nT: c\r\r\n\r\nd\n",
         "S: a\rb\r\nT: c\r\r\n" + gen + "\r\nd\r\n"},
        {"a header part ending in a CR", "S: x\r", "S: x\r\r\n"},
        {"a long continuation line", "S: x\n" + folded + "\r\n\n",
         "S: x\r\n" + folded + "\r\n" + gen + "\r\n"},
        {"a long non-header is dropped whole", no_header + "\nS: x\n\nb\n",
         "S: x\r\n" + gen + "\r\nb\r\n"},
        {"empty lines before the headers", "\r\n\n\r\nS: x\n\n", "S: x\r\n" + gen + "\r\n"},
        {"dot line in the header part", ".hidden: x\nS: s\n\n", "S: s\r\n" + gen + "\r\n"},
        {"no header at all", "text\n\nmore\n", ""},
        {"input ending in the header part", "S: x\nT: y", "S: x\r\nT: y\r\n"},
        {"empty input", "", ""},
        // Names that only begin like From or Path are neither.
        {"From-Agent and Path-Info", "From-Agent: a\nPath-Info: b\n\nc\n",
         "From-Agent: a\r\nPath-Info: b\r\n" + gen + "\r\nc\r\n"},
        {"PATH and from in other cases", "PATH: p\nfrom: f\n\nc\n",
         "PATH: p\r\nfrom: f\r\n[generated path=1 from=1]\r\n\r\nc\r\n"},
        {"a colon with no blank after it", "X-Note:tight\nS: x\n\nc\n",
         "S: x\r\n" + gen + "\r\nc\r\n"},
        {"a 2 000-character header name", long_name + "\n" + long_tight + "\n\nc\n",
         long_name + "\r\n" + gen + "\r\nc\r\n"},
    };
    // The output must not depend on the scan or the block size. With blocks of one byte, a CR and
    // its line feed, or a name and its colon, arrive in separate reads, so any state not carried
    // from block to block shows up here.
    for (const body_scan scan : {body_scan::vector, body_scan::plain}) {
        for (const std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                        std::size_t{7}, std::size_t{4096}, article_block_size}) {
            for (const auto& c : cases)
                EXPECT_EQ(sent(c.article, block, scan), c.wire)
                    << c.what << ", block " << block
                    << (scan == body_scan::plain ? ", plain scan" : "");
        }
    }
}

TEST(SendArticle, ReadErrorIsReported)
{
    // A directory can be opened for reading, but read on it fails, which gives a real read error
    // without a fake descriptor.
    const int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<char> block(64);
    written.clear();
    EXPECT_EQ(send_article(fd, std::span<char>(block), write_down, mark_generated_lines),
              send_result::read_failed);
    close(fd);
    // The first read already fails, so neither article text nor the marker of the generated lines
    // may have gone out.
    EXPECT_EQ(written, "");
}

passwd user_entry(const char* login, const char* gecos, const char* home = "/home/pat")
{
    // The fields not set below are zero. The casts only satisfy the struct's types: the strings
    // are borrowed, so they must outlive the entry and must not be written to.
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
    // For pat, "& Example,Room 4" is cut at the comma and the ampersand turned into Pat. A login
    // that begins with a digit has nothing to capitalise and goes in as it is. A value from NAME
    // is not cut at its comma, but its ampersand is still replaced.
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
        // An empty NAME has to be set, not removed: it yields an empty name, while an unset one
        // falls back to gecos.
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
    // The host of both lines is read from this global, so it must be filled before they are
    // written.
    std::snprintf(local_host, sizeof local_host, "%s", "client.test");
    const passwd user = user_entry("pat", "& Example,Room 4");
    EXPECT_EQ(captured([&](FILE* out) { write_sender_header_to(out, sender_from_line, user); }),
              "From: pat@client.test (Pat Example)\r\n");
    EXPECT_EQ(captured([&](FILE* out) { write_sender_header_to(out, sender_path_line, user); }),
              "Path: client.test!pat\r\n");
    // A number that selects neither line writes nothing, not even a line end.
    EXPECT_EQ(captured([&](FILE* out) { write_sender_header_to(out, 3, user); }), "");
}

TEST(SenderHeader, ControlCharactersGoOutAsBlanks)
{
    unsetenv("NAME");
    // A CR LF passed through from the host name would end the header early and start another line.
    // Here the two become two blanks and the line stays whole.
    std::snprintf(local_host, sizeof local_host, "%s", "client\r\n.test");
    // The ampersand brings in the login, whose ESC is blanked as well, so the name reads " P t E
    // xample " between its brackets.
    const passwd user = user_entry("p\x1bt", "\x7f& E\txample\n");
    EXPECT_EQ(captured([&](FILE* out) { write_sender_header_to(out, sender_from_line, user); }),
              "From: p t@client  .test ( P t E xample )\r\n");
    EXPECT_EQ(captured([&](FILE* out) { write_sender_header_to(out, sender_path_line, user); }),
              "Path: client  .test!p t\r\n");
    // This writer is given the login directly, without an account entry; login and host are
    // blanked in the same way.
    EXPECT_EQ(captured([&](FILE* out) { write_originator_line(out, "p\x1bt"); }),
              "Originator: p t@client  .test\r\n");
    // Bytes from 128 up are text (a name in UTF-8), not control characters.
    setenv("NAME",
           "Ren\xc3\xa9"
           "e \x01",
           1);
    // The two bytes of the accented letter pass unchanged, while the byte 1 at the end becomes the
    // second of two blanks.
    EXPECT_EQ(captured([&](FILE* out) { write_full_name(out, user); }), "Ren\xc3\xa9"
                                                                        "e  ");
    unsetenv("NAME");
}

TEST(SignaturePath, DotdirAndTilde)
{
    struct Case {
        const char* dir;
        const char* path;
    };
    // Only a leading tilde is replaced, and purely as text: "~other/x" becomes "/home/pat"
    // followed by "other/x", not another user's home. A tilde further on stays. An empty directory
    // leaves just "/.signature" and does not fall back to the home directory.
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
        // Stops the test on failure, since the buffer's content means nothing then.
        ASSERT_TRUE(signature_path(path, sizeof path, c.dir, "/home/pat")) << c.dir;
        EXPECT_STREQ(path, c.path);
    }
}

TEST(SignaturePath, RefusesWhatDoesNotFit)
{
    char path[32];
    // "/home/pat/.signature" is 20 characters: fits; one more folder does not.
    EXPECT_TRUE(signature_path(path, sizeof path, "/home/pat", "/"));
    // The length that counts is the one after the tilde is replaced: 25 characters and the 11 of
    // "/.signature" make 36, too many for 32. Unreplaced it would be 28 and would fit.
    EXPECT_FALSE(signature_path(path, sizeof path, "~/a-longer-folder", "/home/pat"));
    // Exactly the buffer less one: fits with its NUL.
    const std::string dir(sizeof path - 1 - std::strlen("/.signature"), 'd');
    // The folder has 32 - 1 - 11 = 20 characters, so the path has 31 and its NUL takes the last
    // byte. One more "d" needs 33 and is refused, not cut.
    EXPECT_TRUE(signature_path(path, sizeof path, dir.c_str(), "/"));
    EXPECT_FALSE(signature_path(path, sizeof path, (dir + "d").c_str(), "/"));
}

// The library that the shipped program links was built with the
// time-out that its messages and its manual state; the tests' own copy of
// the program, built with 1 second, shows that the messages print this
// value.
TEST(ServerTimeout, ShippedValue)
{
    EXPECT_EQ(server_timeout_seconds, 60);
}

class ServerName : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A server set in the environment of whoever runs the tests would win over the files
        // written here.
        unsetenv("NNTPSERVER");
        dir_ = std::filesystem::temp_directory_path() /
               ("postwire-unit-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        unsetenv("NNTPSERVER");
        std::filesystem::remove_all(dir_);
    }
    std::string file(const std::string& text)
    {
        const auto path = dir_ / "nntpserver";
        // Opening truncates, so a later text replaces the earlier one, and the stream is closed
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // The temporary path lives until the call has returned. The tests use the resulting name
    // before they look up again, and do not free it.
    const char* lookup(const std::string& text) { return lookup_server_name(file(text).c_str()); }
    std::filesystem::path dir_;
};

TEST_F(ServerName, FromTheFile)
{
    struct Case {
        const char* text;
        const char* name;
    };
    // The name is the first line that is neither empty nor begins with "#", taken whole: blanks
    // around it and a later "#" stay part of it. In the third text four lines are passed over,
    // news.test is taken and other.test is not reached. With no such line the result is null.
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

TEST_F(ServerName, LongLines)
{
    // A long remark is skipped whole; its tail is not a name.
    EXPECT_STREQ(lookup(repeated("#", 400, 'r') + "\nnews.test\n"), "news.test");
    // 255 characters fit; 256 would be cut, so they are refused.
    const std::string fits(255, 'n');
    // Compared as shown text, so that an unexpected null is printed as a mismatch.
    EXPECT_EQ(shown(lookup(fits + "\n")), shown(fits.c_str()));
    // 256 characters give null, not a name shortened to 255, which would be a different host.
    EXPECT_EQ(lookup(fits + "n\n"), nullptr);
}

TEST_F(ServerName, EnvironmentFirst)
{
    const std::string path = file("news.test\n");
    setenv("NNTPSERVER", "env.test", 1);
    EXPECT_STREQ(lookup_server_name(path.c_str()), "env.test");
    // Set but empty still counts as set: the result is an empty name and the file is not
    // consulted.
    setenv("NNTPSERVER", "", 1);
    EXPECT_STREQ(lookup_server_name(path.c_str()), "");
    // With the variable set, the path may be null.
    EXPECT_STREQ(lookup_server_name(nullptr), "");
    setenv("NNTPSERVER", std::string(255, 'e').c_str(), 1);
    EXPECT_EQ(shown(lookup_server_name(nullptr)), shown(std::string(255, 'e').c_str()));
    // A value that is too long gives null and does not fall back to the file, although that holds
    // a usable name.
    setenv("NNTPSERVER", std::string(256, 'e').c_str(), 1);
    EXPECT_EQ(lookup_server_name(path.c_str()), nullptr);
}

TEST_F(ServerName, NoFile)
{
    // With the variable unset, no path and a path to a missing file both give null.
    EXPECT_EQ(lookup_server_name(nullptr), nullptr);
    EXPECT_EQ(lookup_server_name((dir_ / "missing").c_str()), nullptr);
}

TEST(ServerReadLine, CutsAndPieces)
{
    std::string wire = "200 ready\r\n240 ok\n340 a\rb\r\nlast";
    wire += repeated("\r\n", 300, 'x') + "\r\nnext\r\n";
    // server_read_line takes its input from this global. The stream reads straight from `wire`,
    // which must stay unchanged and alive until the stream is closed.
    server_in = fmemopen(wire.data(), wire.size(), "r");
    ASSERT_NE(server_in, nullptr);
    std::vector<std::string> lines;
    // Room for 255 characters and a NUL, so the line of 300 comes back as two pieces, 255 and 45,
    // each reported as a line.
    char buffer[256];
    while (server_read_line(buffer, sizeof buffer) == read_result::line)
        lines.emplace_back(buffer);
    // At the end of the input the buffer is emptied, so the last reply cannot be mistaken for a
    // new one.
    EXPECT_EQ(buffer[0], '\0');
    // The third line is "340 a": the text ends at its first CR and the rest of that line is
    // dropped, not returned as a line of its own.
    const std::vector<std::string> expected = {
        "200 ready",          "240 ok", "340 a", "last", std::string(255, 'x'),
        std::string(45, 'x'), "next"};
    EXPECT_EQ(lines, expected);
    std::fclose(server_in);
    // Cleared so that nothing reads through the closed stream afterwards.
    server_in = nullptr;
}

TEST(ServerReadLine, SkipRestOfLongLine)
{
    std::string wire = std::string(300, 'y') + "\r\n205 bye\r\n";
    server_in = fmemopen(wire.data(), wire.size(), "r");
    ASSERT_NE(server_in, nullptr);
    char buffer[16];
    ASSERT_EQ(server_read_line(buffer, sizeof buffer), read_result::line);
    // The first read took 15 of the 300 characters. This drops the other 285 with their line end,
    // so the next read begins at the 205 reply.
    EXPECT_EQ(server_skip_rest_of_line(), read_result::line);
    ASSERT_EQ(server_read_line(buffer, sizeof buffer), read_result::line);
    EXPECT_STREQ(buffer, "205 bye");
    server_skip_rest_of_line();  // the line was whole: nothing more is eaten
    EXPECT_EQ(server_read_line(buffer, sizeof buffer), read_result::closed);
    std::fclose(server_in);
    server_in = nullptr;
}

TEST(ServerReadLine, NulInAReplyDoesNotHideItsLineEnd)
{
    const char bytes[] = "340 ok\0junk\r\n205 bye\r\n";
    // The size is given because a string built from the pointer alone would stop at the NUL
    // inside. The 1 taken off is the literal's own terminator.
    std::string wire(bytes, sizeof bytes - 1);
    server_in = fmemopen(wire.data(), wire.size(), "r");
    ASSERT_NE(server_in, nullptr);
    char buffer[64];
    ASSERT_EQ(server_read_line(buffer, sizeof buffer), read_result::line);
    // As a C string the reply ends at the NUL, though the line was read up to its line feed. A
    // reader that judged by the string's length would think the line unfinished, and the skip
    // would then swallow the 205 reply.
    EXPECT_STREQ(buffer, "340 ok");
    server_skip_rest_of_line();  // the whole line was read: the next reply stays
    ASSERT_EQ(server_read_line(buffer, sizeof buffer), read_result::line);
    EXPECT_STREQ(buffer, "205 bye");
    std::fclose(server_in);
    server_in = nullptr;
}

// A reply line of up to reply_line_limit bytes before its line feed is a
// reply; one byte more is a protocol error, read in one piece or several.
TEST(ServerReadLine, LineLimit)
{
    struct Case {
        const char* what;
        std::size_t length;
        std::size_t buffer;
        bool skip;
        read_result result;
    };
    // A buffer of the limit plus 3 holds the longest text with its CR, line feed and NUL, so that
    // line arrives in one piece. With 512 the first read takes 511 characters, and the excess can
    // only be noticed while skipping, so the count has to carry over from one call to the next.
    const Case cases[] = {
        {"at the limit", reply_line_limit, reply_line_limit + 3, false, read_result::line},
        {"one byte over", reply_line_limit + 1, reply_line_limit + 3, false, read_result::too_long},
        {"at the limit, skipped after its first piece", reply_line_limit, 512, true,
         read_result::line},
        {"one byte over, skipped after its first piece", reply_line_limit + 1, 512, true,
         read_result::too_long},
    };
    for (const auto& c : cases) {
        // The "2" and length - 1 times "x" make exactly `length` characters; the CR LF comes on
        // top.
        std::string wire = repeated("2", c.length - 1, 'x') + "\r\n205 bye\r\n";
        server_in = fmemopen(wire.data(), wire.size(), "r");
        ASSERT_NE(server_in, nullptr);
        std::vector<char> buffer(c.buffer);
        read_result got = server_read_line(buffer.data(), buffer.size());
        // The skip runs only if the first piece was accepted, and its result then replaces the
        // first as the verdict on the whole line.
        if (c.skip && got == read_result::line)
            got = server_skip_rest_of_line();
        EXPECT_EQ(got, c.result) << c.what;
        // After an accepted line the next reply must be intact. After one that is too long nothing
        // is expected of the stream's position.
        if (c.result == read_result::line) {
            ASSERT_EQ(server_read_line(buffer.data(), buffer.size()), read_result::line) << c.what;
            EXPECT_STREQ(buffer.data(), "205 bye") << c.what;
        }
        std::fclose(server_in);
        server_in = nullptr;
    }
}

// Gives a test its own directory and a path in it at which no file exists until write is called,
// which the check for a missing file relies on.
class Netrc : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("postwire-netrc-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / ".netrc").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& text, mode_t mode = 0600)
    {
        // The old file goes first, because one left read-only would refuse an ordinary user's new
        // text, and because the new one should not inherit its mode.
        std::filesystem::remove(path_);
        std::ofstream(path_, std::ios::binary) << text;
        // Set after the text is written, so that even a mode without write permission for the
        // owner can be tested.
        chmod(path_.c_str(), mode);
    }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(Netrc, Entries)
{
    struct Case {
        const char* what;
        std::string text;
        netrc_result result;
        const char* login;
        const char* password;
    };
    const std::string long_password(256, 'p');
    // The first entry that fits is final, wherever default stands. Outside a quoted value, line
    // ends merely separate words, so an entry may run over several lines. A CR LF file ends its
    // macro at the line that holds only a CR, while a CR within a macro line does not: there the
    // entry with m and n is still part of the macro and a and b are found.
    const Case cases[] = {
        {"machine entry", "machine news.test login pat password s3cret\n", netrc_found, "pat",
         "s3cret"},
        {"over several lines",
         "machine news.test\n\tlogin pat\r\n\tpassword pw\nmachine x login y password z\n",
         netrc_found, "pat", "pw"},
        {"name ignoring case", "machine NEWS.Test login a password b", netrc_found, "a", "b"},
        {"default after others",
         "machine other.test login a password b\ndefault login d password e\n", netrc_found, "d",
         "e"},
        {"the first entry that fits",
         "default login d password e\nmachine news.test login a password b\n", netrc_found, "d",
         "e"},
        {"quoted values", "machine news.test login \"pat q\" password \"with space\"", netrc_found,
         "pat q", "with space"},
        {"a quoted value ends at a CR", "machine news.test login a password \"x\ry\"", netrc_found,
         "a", "x"},
        {"account and macros skipped",
         "macdef init\nmachine news.test login m password n\n\nmachine news.test account x login a "
         "password b\n",
         netrc_found, "a", "b"},
        {"only another machine", "machine other.test login a password b\n", netrc_none, "", ""},
        {"a machine named like the server only in part",
         "machine news.test.example login a password b\n", netrc_none, "", ""},
        {"no password", "machine news.test login a\n", netrc_none, "", ""},
        {"a password too long", "machine news.test login a password " + long_password + "\n",
         netrc_refused, "", ""},
        {"an empty file", "", netrc_none, "", ""},
        // A "#" that begins a line starts a comment; elsewhere it is text.
        {"a comment naming default", "# default is below\nmachine news.test login a password b\n",
         netrc_found, "a", "b"},
        {"an indented comment",
         "  \t# default login x password y\nmachine news.test login a password b\n", netrc_found,
         "a", "b"},
        {"a # inside a line is text", "machine news.test login a password #b# # default\n",
         netrc_found, "a", "#b#"},
        {"a comment as the last line", "machine news.test login a password b\n# the end",
         netrc_found, "a", "b"},
        // A macro ends at an empty line, or at one that holds only a CR.
        {"a macro in a CR LF file",
         "macdef init\r\ncd /\r\n\r\nmachine news.test login a password b\r\n", netrc_found, "a",
         "b"},
        {"a macro ended by an empty line",
         "macdef init\ncd /\n\nmachine news.test login a password b\n", netrc_found, "a", "b"},
        {"a CR inside a macro line does not end it",
         "macdef init\ncd \r/\nmachine news.test login m password n\n\nmachine news.test login a "
         "password b\n",
         netrc_found, "a", "b"},
    };
    for (const auto& c : cases) {
        write(c.text);
        credentials found;
        EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), c.result) << c.what;
        // Checked for failures too: with none or refused both strings must be empty, even when a
        // login had been read before the entry proved incomplete.
        EXPECT_STREQ(found.login.data(), c.login) << c.what;
        EXPECT_STREQ(found.password.data(), c.password) << c.what;
    }
}

TEST_F(Netrc, OnlyAPrivateRegularFile)
{
    credentials found;
    // A missing file is an ordinary case and gives none; refused is kept for a file that exists
    // but may not be used.
    EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_none) << "no file";
    // 0640 and 0604 each open one read bit beyond the owner, so a check of only the group or only
    // the others would fail.
    for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0644}}) {
        write("machine news.test login pat password s3cret\n", mode);
        EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_refused)
            << std::oct << mode;
        EXPECT_STREQ(found.password.data(), "");
    }
    // Whoever may change the file could send the password anywhere.
    for (const mode_t mode : {mode_t{0620}, mode_t{0602}, mode_t{0622}}) {
        write("machine news.test login pat password s3cret\n", mode);
        EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_refused)
            << std::oct << mode;
        EXPECT_STREQ(found.password.data(), "");
    }
    // The owner's read bit is enough; the file need not be writable.
    write("machine news.test login pat password s3cret\n", 0400);
    EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_found);
    write("machine news.test login pat password s3cret\n", 0600);
    EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_found);
    // Only the owner's own file; another user's is refused, however private.
    if (getuid() == 0) {
        // The mode stays 0600 and root can read it, so only a check of the owner can refuse it.
        // The struct still holds the password found just before, which must be gone afterwards.
        ASSERT_EQ(chown(path_.c_str(), 4242, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_refused);
        EXPECT_STREQ(found.password.data(), "");
    }
    // A FIFO is refused at once, not waited on.
    std::filesystem::remove(path_);
    // The path had to be freed first, as mkfifo fails on an existing name. Nobody opens the other
    // end, so a lookup that waited for a writer would hang the test.
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(find_credentials(path_.c_str(), "news.test", found), netrc_refused);
}

}  // namespace

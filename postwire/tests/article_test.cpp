// Sending the article: every line whole, dot-stuffed, with CR LF, the
// header part judged, at every block size and with both body scans.
#include "article.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace postwire;
using namespace postwire_test;

// A descriptor that reads `text` from its start.
int input_of(const std::string& text)
{
    // The article sits in an anonymous memory file, so reads of any block size work on it and no
    // name on disk is left to remove.
    const int fd = memfd_create("postwire-article", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    // A single write may take fewer bytes than it was given, so the loop goes on from `done` until
    // the whole text is in; an empty text skips the loop.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    // The writes left the file offset at the end of the text, and a read from there would find no
    // article at all.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The article sender's writers: what it wrote goes, in order, into the
// string that `context` points at.
bool write_down(void* context, const char* data, std::size_t size)
{
    static_cast<std::string*>(context)->append(data, size);
    return true;
}

bool mark_generated_lines(void* context, bool path_seen, bool from_seen)
{
    *static_cast<std::string*>(context) += "[generated path=" + std::to_string(path_seen ? 1 : 0) +
                                           " from=" + std::to_string(from_seen ? 1 : 0) + "]\r\n";
    return true;
}

// A fresh sender for every article (on the heap: its buffers are large),
// scanning as `scan` says.
std::unique_ptr<article_sender> fresh_sender(body_scan scan = body_scan::vector)
{
    auto sender = std::make_unique<article_sender>();
    sender->scan = scan;
    return sender;
}

// What send_article does with `article`, read in blocks of `block_size`,
// its body scanned as `scan` says.
struct outcome {
    send_result result;
    std::string written;  // the bytes it wrote
    std::string notes;    // what it said of the header part
};

outcome send_of(const std::string& article, std::size_t block_size,
                body_scan scan = body_scan::vector)
{
    const int fd = input_of(article);
    std::vector<char> block(block_size);
    outcome got{send_result::done, "", ""};
    const auto sender = fresh_sender(scan);
    got.notes = captured([&](FILE* notes) {
        sender->notes = notes;
        got.result = send_article(*sender, fd, std::span<char>(block),
                                  {write_down, mark_generated_lines, &got.written});
    });
    close(fd);
    return got;
}

// What it writes, or for a refused article "(refused)" and what it said.
std::string sent(const std::string& article, std::size_t block_size,
                 body_scan scan = body_scan::vector)
{
    const outcome got = send_of(article, block_size, scan);
    switch (got.result) {
    case send_result::done:
        return got.written;
    case send_result::refused:
        return "(refused) " + got.notes;
    default:
        return "(failed)";
    }
}

// The article is refused for a fault in line `line` of its header part.
std::string refused(int line, const char* fault)
{
    return "(refused) postwire: line " + std::to_string(line) + " of the header part holds " +
           fault + "; the article is not posted.\n";
}

TEST(SendArticle, EveryLineWholeAtEveryBlockSizeAndScan)
{
    const std::string gen = "[generated path=0 from=0]\r\n";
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
    for (std::size_t n = 0; n <= 48; ++n) {
        const std::string line = repeated(n % 3 == 0 ? "." : "", n, 'y');
        every_length += line + (n % 2 == 0 ? "\n" : "\r\n");
        every_length_sent += (n % 3 == 0 ? "." : "") + line + "\r\n";
    }
    // A header name longer than any small window, well within what is judged.
    const std::string long_name = repeated("X-", 2000, 'n') + ": v";
    const std::string long_tight = repeated("X-", 2000, 't') + ":tight";
    // The CR of its line end is the last byte that is judged.
    const std::string cut_at_cr = repeated("X-Cut: ", header_judge_size - 1 - 7, 'c');
    const char* const bare_cr = "a CR that ends no line";
    const char* const nul = "a NUL byte";
    struct Case {
        const char* what;
        std::string article, wire;
    };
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
        // In the header part a CR that ends no line, and a NUL, refuse the
        // article, wherever they stand in the line.
        {"a CR that is the last byte judged, in the line", cut_at_cr + "\rmore\n\n",
         refused(1, bare_cr)},
        {"a CR not before a line feed in the header part", "S: a\rb\r\nT: c\r\r\n\r\nd\n",
         refused(1, bare_cr)},
        {"a CR before the CR of the line end", "S: a\r\nT: c\r\r\n\r\nd\n", refused(2, bare_cr)},
        {"a header part ending in a CR", "S: x\r", refused(1, bare_cr)},
        {"a bare CR counted in the lines of the input", "\n\r\nS: x\nT: y\nU: a\rb\n",
         refused(5, bare_cr)},
        {"a NUL beyond what is judged", huge + std::string("\0x\n\nb\n", 6), refused(1, nul)},
        {"a bare CR beyond what is judged in a dropped line", no_header + "\rX: y\n\nb\n",
         refused(1, bare_cr)},
        {"a CR and a NUL in the body are the server's to judge",
         std::string("S: x\n\na\rb\0c\n", 12),
         "S: x\r\n" + gen + std::string("\r\na\rb\0c\r\n", 9)},
        {"a long continuation line", "S: x\n" + folded + "\r\n\n",
         "S: x\r\n" + folded + "\r\n" + gen + "\r\n"},
        {"a long non-header is dropped whole", no_header + "\nS: x\n\nb\n",
         "S: x\r\n" + gen + "\r\nb\r\n"},
        {"empty lines before the headers", "\r\n\n\r\nS: x\n\n", "S: x\r\n" + gen + "\r\n"},
        {"dot line in the header part", ".hidden: x\nS: s\n\n", "S: s\r\n" + gen + "\r\n"},
        {"no header at all", "text\n\nmore\n", ""},
        // The end of the input ends the header part, once it has had a header.
        {"input ending in the header part", "S: x\nT: y", "S: x\r\nT: y\r\n" + gen + "\r\n"},
        {"input ending after a line feed in the header part", "From: f\r\nS: x\r\n",
         "From: f\r\nS: x\r\n[generated path=0 from=1]\r\n\r\n"},
        {"input ending in a long header line", huge, huge + "\r\n" + gen + "\r\n"},
        {"input ending in a dropped line", "S: x\nno header", "S: x\r\n" + gen + "\r\n"},
        {"empty input", "", ""},
        // Names that only begin like From or Path are neither.
        {"From-Agent and Path-Info", "From-Agent: a\nPath-Info: b\n\nc\n",
         "From-Agent: a\r\nPath-Info: b\r\n" + gen + "\r\nc\r\n"},
        {"PATH and from in other cases", "PATH: p\nfrom: f\n\nc\n",
         "PATH: p\r\nfrom: f\r\n[generated path=1 from=1]\r\n\r\nc\r\n"},
        {"a line that begins with a NUL is no empty line",
         std::string("S: x\n\0\x04\nT: y\n\nc\n", 16), refused(2, nul)},
        {"a colon with no blank after it", "X-Note:tight\nS: x\n\nc\n",
         "S: x\r\n" + gen + "\r\nc\r\n"},
        {"a 2 000-character header name", long_name + "\n" + long_tight + "\n\nc\n",
         long_name + "\r\n" + gen + "\r\nc\r\n"},
    };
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

// Every dropped line of the header part but the empty ones before the
// first header is named by its number in the input, whatever the blocks;
// the bytes on the wire stay what they were.
TEST(SendArticle, DroppedLinesAreNamed)
{
    const std::string long_line = std::string(70000, 'n');
    const std::string article = "junk\r\n\r\n\nS: x\nnot a header\r\n.dot: x\n" + long_line +
                                "\nX-Note:tight\n\nbody\nnot named\n";
    const std::string wire = "S: x\r\n[generated path=0 from=0]\r\n\r\nbody\r\nnot named\r\n";
    const std::string dropped = " of the header part is not a header line and is not sent: ";
    const std::string notes = "postwire: line 1" + dropped + "junk\n" + "postwire: line 5" +
                              dropped + "not a header\n" + "postwire: line 6" + dropped +
                              ".dot: x\n" + "postwire: line 7" + dropped + std::string(80, 'n') +
                              "\n" + "postwire: line 8" + dropped + "X-Note:tight\n";
    for (const std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        const outcome got = send_of(article, block);
        EXPECT_EQ(got.result, send_result::done) << block;
        EXPECT_EQ(got.written, wire) << block;
        EXPECT_EQ(got.notes, notes) << block;
    }
    // Refused, after naming the dropped lines before the fault.
    const outcome got = send_of("no header\nS: x\n\x7f\x01\n" + std::string("\0", 1), 2);
    EXPECT_EQ(got.result, send_result::refused);
    EXPECT_EQ(got.notes, "postwire: line 1" + dropped + "no header\npostwire: line 3" + dropped +
                             "\\177\\001\n" + refused(4, "a NUL byte").substr(10));
}

TEST(SendArticle, ReadErrorIsReported)
{
    const int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<char> block(64);
    std::string written;
    EXPECT_EQ(send_article(*fresh_sender(), fd, std::span<char>(block),
                           {write_down, mark_generated_lines, &written}),
              send_result::read_failed);
    close(fd);
    EXPECT_EQ(written, "");
}

}  // namespace

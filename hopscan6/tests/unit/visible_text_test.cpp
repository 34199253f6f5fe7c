// Names as a terminal gets them: controls and broken UTF-8 shown as octal
// escapes, everything else as it came.
#include <gtest/gtest.h>

#include <string>

#include "capture.hpp"
#include "visible_text.hpp"

using namespace hopscan6;

namespace {

std::string visible(const std::string& text)
{
    captured_stream out;
    print_visible(out.get(), text.c_str());
    return out.text();
}

}  // namespace

TEST(Hopscan6VisibleText, ControlsAndBrokenUtf8AreEscaped)
{
    struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain", "r1.lab.test", "r1.lab.test"},
        {"window title", "\x1b]0;owned\x07.test", "\\033]0;owned\\007.test"},
        {"clear screen", "a\x1b[2J", "a\\033[2J"},
        {"backspace, tab, line feed", "a\bb\tc\n", "a\\010b\\011c\\012"},
        {"unit separator and DEL", "x\x1f\x7fy", "x\\037\\177y"},
        {"every C0 end", "\x01\x1f", "\\001\\037"},
        {"well-formed letters", "m\xc3\xbc\x6e\xe2\x82\xac\xf0\x9f\x98\x80",
         "m\xc3\xbcn\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"C1 control, CSI",
         "a\xc2\x9b"
         "2J",
         "a\\302\\2332J"},
        {"first above C1", "\xc2\xa0", "\xc2\xa0"},
        {"the ends of the ranges the lead bytes narrow",
         "\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"byte that is no UTF-8", "r\xff.test", "r\\377.test"},
        {"lone continuation", "\x80", "\\200"},
        {"overlong slash", "\xc0\xaf", "\\300\\257"},
        {"overlong in three bytes", "\xe0\x80\xaf", "\\340\\200\\257"},
        {"overlong in four bytes", "\xf0\x80\x80\xaf", "\\360\\200\\200\\257"},
        {"surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
        {"cut short at the end", "ok\xe2\x82", "ok\\342\\202"},
        {"cut short before ASCII",
         "\xe2\x82"
         "a",
         "\\342\\202a"},
        {"cut short in four bytes", "\xf0\x9f\x98.", "\\360\\237\\230."},
        {"lead before ASCII",
         "\xc3"
         "a",
         "\\303a"},
        {"percent signs stay text", "%s%n%d", "%s%n%d"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(visible(c.name), c.shown);
    }
}

// The filter every text of the tool goes through before it is printed.
#include <gtest/gtest.h>

#include <string>

#include "cli/tool.h"

namespace {

TEST(ShownText, ControlBytesBecomeEscapesAndCharactersStay)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain /srv/f.bin: ok", "plain /srv/f.bin: ok"},
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {"\x1b[2J\x07", "\\x1b[2J\\x07"},
        {"del\x7f", "del\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        // C1 controls, raw and UTF-8 encoded (U+009B is a CSI).
        {"\x9b" "31m", "\\x9b31m"},
        {"\xc2\x9b" "31m \xc2\x80", "\\xc2\\x9b31m \\xc2\\x80"},
        // Characters above them pass: U+00A0, é, €, an emoji.
        {"\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Bytes of no character: stray continuations, overlong forms,
        // surrogates, a cut sequence, a lone C2 before ASCII.
        {"\x80\xbf", "\\x80\\xbf"},
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"\xc2" "A", "\\xc2A"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli::shown(c.in), c.out) << c.out;
        // Its output is printable already: once more changes nothing.
        EXPECT_EQ(cli::shown(cli::shown(c.in)), c.out) << c.out;
    }
}

} // namespace

// Every text the tool prints passes through shown(): names, URLs and a
// server's words come from others, and a control byte among them could move
// the cursor, retitle the terminal or forge a line of its own.
#include <cstdio>

#include "cli/tool.h"

namespace cli {

namespace {

// Length of the UTF-8 sequence at s[i] (2-4) when it is well formed and
// encodes no C1 control (U+0080-U+009F), else 0.
size_t printable_sequence(const std::string &s, size_t i)
{
    const unsigned char b = (unsigned char)s[i];
    size_t n;
    unsigned lowest;
    if (b >= 0xc2 && b <= 0xdf) n = 2, lowest = 0xa0;
    else if (b >= 0xe0 && b <= 0xef) n = 3, lowest = 0x800;
    else if (b >= 0xf0 && b <= 0xf4) n = 4, lowest = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    unsigned cp = b & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
        const unsigned char c = (unsigned char)s[i + k];
        if ((c & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (c & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode are no characters.
    if (cp < lowest || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
    return n;
}

} // namespace

std::string shown(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = (unsigned char)text[i];
        if (b >= 0x20 && b < 0x7f) {
            out += (char)b;
            i++;
            continue;
        }
        if (size_t n = b >= 0x80 ? printable_sequence(text, i) : 0) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        // A control byte (C0, DEL, a raw or UTF-8 encoded C1) or a byte of
        // no character: its escape, byte by byte.
        const bool c1 = b == 0xc2 && i + 1 < text.size() && (unsigned char)text[i + 1] >= 0x80 &&
                        (unsigned char)text[i + 1] <= 0x9f;
        const size_t n = c1 ? 2 : 1;
        for (size_t k = 0; k < n; k++) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", (unsigned char)text[i + k]);
            out += esc;
        }
        i += n;
    }
    return out;
}

} // namespace cli

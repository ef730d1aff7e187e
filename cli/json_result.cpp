// --json: one object per transfer; see json_result.h.
#include "cli/json_result.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace cli {

namespace {

// The length of the valid UTF-8 sequence at s[0], or 0 when it is ill-formed;
// then *bad is the length of its maximal ill-formed piece (at least 1).
size_t utf8_length(std::string_view s, size_t *bad)
{
    // Goes through unsigned char, as a plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    auto b = [&](size_t i) { return (unsigned char)s[i]; };
    unsigned char c = b(0);
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf; // range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;        // no overlong forms
        else if (c == 0xed) hi = 0x9f;   // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        else if (c == 0xf4) hi = 0x8f;   // nothing past U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    // Only the second byte has a narrowed range; later ones take 0x80 to 0xbf. For E2 82 41 the
    // check fails at i = 2, so the bad piece is two bytes long and the 41 is read again as a
    // character of its own.
    for (size_t i = 1; i < n; i++) {
        bool ok = i < s.size() && b(i) >= (i == 1 ? lo : 0x80) && b(i) <= (i == 1 ? hi : 0xbf);
        if (!ok) {
            *bad = i;
            return 0;
        }
    }
    return n;
}

// Four digits hold codes up to 0xffff, and the six characters with their terminator fit in esc.
void append_escape(std::string &out, unsigned code)
{
    char esc[8];
    snprintf(esc, sizeof esc, "\\u%04x", code);
    out += esc;
}

// Fixed-point without printf's %f, whose decimal mark follows the locale.
void append_fixed(std::string &out, double v, int decimals)
{
    static constexpr double scale[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    // The value becomes a whole number of the smallest units: 1.25 with one decimal is 12.5 + 0.5
    // = 13, printed as 13 / 10 and 13 % 10, "1.3". decimals indexes the table, so it must not
    // exceed 6.
    double scaled = v * scale[decimals] + 0.5; // rounded by the conversion below (no libm)
    // JSON has no NaN or infinity, so these become null, as negative values do. The upper bound
    // stays below 2^64, which keeps the conversion to uint64_t defined.
    if (!std::isfinite(scaled) || v < 0 || scaled >= 1.8e19) {
        out += "null";
        return;
    }
    uint64_t units = (uint64_t)scaled, one = (uint64_t)scale[decimals];
    char text[48];
    // The remainder is padded with zeros to the full width: 0.05 with six decimals has the
    // remainder 50000 and prints as "0.050000".
    snprintf(text, sizeof text, "%" PRIu64 ".%0*" PRIu64, units / one, decimals, units % one);
    out += text;
}

void append_int(std::string &out, long long v)
{
    char text[24];
    snprintf(text, sizeof text, "%lld", v);
    out += text;
}

// The members of one object, each ,"name":value (the first without the comma).
class Members {
public:
    explicit Members(std::string &out) : out_(out) { out_ += '{'; }
    void end() { out_ += '}'; }
    // Returns the output string so that the value can be appended right after the colon. Each call
    // must be followed by exactly one value. The name is written unescaped, so it must need no
    // escaping.
    std::string &key(const char *name)
    {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void null(const char *name) { key(name) += "null"; }
    void text(const char *name, std::string_view v) { append_json_string(key(name), v); }
    void number(const char *name, long long v) { append_int(key(name), v); }
    // Unsigned counterpart of number(), for counts that may pass the range of long long.
    void count(const char *name, uint64_t v)
    {
        char digits[24];
        snprintf(digits, sizeof digits, "%" PRIu64, v);
        key(name) += digits;
    }
    void fixed(const char *name, double v, int decimals) { append_fixed(key(name), v, decimals); }
    // The "unknown is null" forms.
    void text_or_null(const char *name, std::string_view v) { v.empty() ? null(name) : text(name, v); }
    // Zero stands for unknown here; a count for which 0 is a real result goes through count()
    // instead.
    void count_or_null(const char *name, uint64_t v) { v == 0 ? null(name) : count(name, v); }

private:
    std::string &out_;
    bool first_ = true;
};

} // namespace

// The output is valid UTF-8 whatever bytes s holds: each ill-formed piece becomes one U+FFFD
// escape, and control characters are escaped, so no raw newline can split the result line.
void append_json_string(std::string &out, std::string_view s)
{
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        // A nonzero n guarantees that all n bytes are present, which is why the branches below may
        // read s[i + 1] and s[i + 2] without checking the size.
        size_t bad = 0, n = utf8_length(s.substr(i), &bad);
        if (n == 0) {
            out += "\\ufffd";
            i += bad;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            append_escape(out, c);
            i++;
        } else if (c == 0xc2 && (unsigned char)s[i + 1] < 0xa0) { // C1 controls U+0080..U+009F
            // After the lead byte C2 the second byte equals the code point: C2 85 is U+0085.
            append_escape(out, (unsigned char)s[i + 1]);
            i += 2;
        } else if (c == 0xe2 && (unsigned char)s[i + 1] == 0x80 && ((unsigned char)s[i + 2] & 0xfe) == 0xa8) {
            // U+2028 and U+2029 end a line in JavaScript.
            append_escape(out, 0x2000u | ((unsigned char)s[i + 2] - 0x80u));
            i += 3;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    out += '"';
}

std::string json_result_line(const JsonResult &r)
{
    std::string out;
    Members m(out);
    m.text("url", r.url);
    m.text_or_null("local", r.local);
    m.text("operation", r.operation);
    m.count("bytes", r.bytes);
    // A negative time counts as unknown, and NaN fails the comparison too, so both give null.
    if (r.seconds >= 0) m.fixed("seconds", r.seconds, 6);
    else m.null("seconds");
    // Zero seconds is a valid time but gives no rate, so the division is skipped. 3000 bytes in 2
    // seconds give 1500.0.
    if (r.seconds > 0 && std::isfinite(r.seconds)) m.fixed("rate", (double)r.bytes / r.seconds, 1);
    else m.null("rate");
    m.text_or_null("server_address", r.server_address);
    m.count_or_null("server_port", r.server_port);
    m.count_or_null("blksize", r.blksize);
    m.count_or_null("window", r.window);
    m.count("resends", r.resends);
    m.number("status", r.status);
    if (r.status == 0) {
        m.null("error");
    } else {
        // The nested object appends to the same string but tracks its own first comma. It must be
        // ended before m writes another member.
        Members e(m.key("error"));
        if (r.err) e.number("errno", r.err);
        else e.null("errno");
        e.text("message", r.message);
        // Code 0 counts as a real answer from the server; only a negative one means there was
        // none, and then both server members are null.
        if (r.server_code >= 0) {
            e.number("server_code", r.server_code);
            e.text("server_text", r.server_text);
        } else {
            e.null("server_code");
            e.null("server_text");
        }
        e.end();
    }
    m.text_or_null("sha256", r.sha256);
    m.end();
    // Added after the object closes, so that results written one after another stay one per line.
    out += '\n';
    return out;
}

int write_json_result(int fd, const JsonResult &r)
{
    std::string line = json_result_line(r);
    // A write may take only part of the line, so the loop goes on from there. On an error, part of
    // the line may already be out.
    for (size_t at = 0; at < line.size();) {
        ssize_t n = write(fd, line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        at += (size_t)n;
    }
    return 0;
}

} // namespace cli

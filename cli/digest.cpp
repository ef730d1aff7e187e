// SHA-256 for verified downloads; see digest.h.
#include "cli/digest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

#include "cli/fd_owner.h"

namespace cli {

// A second call without update() in between returns the digest of an empty message, not the same
// value again.
sha256_bytes Sha256::digest()
{
    sha256_bytes d;
    sha256_digest(&ctx_, d.size(), d.data()); // also starts the context over
    return d;
}

// Ends the message just as digest() does; a caller that needs both forms keeps the bytes and
// passes them to sha256_hex().
std::string Sha256::hex() { return sha256_hex(digest()); }

std::string sha256_hex(const sha256_bytes &d)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * d.size(), '0');
    // The high half of each byte comes first: 0xa7 gives digits[10] and digits[7], "a7".
    for (size_t i = 0; i < d.size(); i++) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    return out;
}

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit, so callers test for a negative
// value.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A name ending in '/' gives an empty view. The result points into the name passed in and lives no
// longer than it.
std::string_view base_name(std::string_view name)
{
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

} // namespace

bool parse_sha256_hex(std::string_view text, sha256_bytes &out)
{
    // The exact length also keeps both indexes in the loop below within text.
    if (text.size() != 2 * out.size()) return false;
    // Filled apart from out, so a bad digit halfway through leaves the caller's value as it was.
    sha256_bytes d;
    for (size_t i = 0; i < d.size(); i++) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        d[i] = (uint8_t)(hi << 4 | lo);
    }
    out = d;
    return true;
}

int sha256_fd(int fd, uint64_t size, sha256_bytes &out)
{
    constexpr size_t k_piece = 1 << 20;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[k_piece]);
    if (!buf) return ENOMEM;
    // A hint only: the kernel reads further ahead.
    (void)posix_fadvise(fd, 0, (off_t)size, POSIX_FADV_SEQUENTIAL);
    Sha256 h;
    // A size of 0 reads nothing and yields the digest of the empty message. Short reads are fine,
    // as at advances by what arrived.
    for (uint64_t at = 0; at < size;) {
        size_t want = size - at < k_piece ? (size_t)(size - at) : k_piece;
        ssize_t n = pread(fd, buf.get(), want, (off_t)at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO; // shorter than the caller was told
        h.update(buf.get(), (size_t)n);
        at += (uint64_t)n;
    }
    out = h.digest();
    return 0;
}

bool parse_sha256sum_line(std::string_view line, Sha256sumLine &out)
{
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) line.remove_prefix(1);
    // HEX, one space, the mode mark (' ' text, '*' binary), the name.
    size_t space = line.find(' ');
    // The hex part and the name each need at least one character: with the space at index 64, the
    // line must hold at least 67.
    if (space == 0 || space == std::string_view::npos || line.size() < space + 3) return false;
    char mark = line[space + 1];
    if (mark != ' ' && mark != '*') return false;
    std::string_view raw = line.substr(space + 2);
    std::string name;
    name.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        // Without the leading '\' on the line, a backslash in the name is an ordinary character.
        if (!escaped || raw[i] != '\\') {
            name += raw[i];
            continue;
        }
        // Steps onto the character after the backslash; a name that ends in a lone backslash is
        // refused.
        if (++i == raw.size()) return false;
        switch (raw[i]) {
        case '\\': name += '\\'; break;
        case 'n': name += '\n'; break;
        case 'r': name += '\r'; break;
        default: return false;
        }
    }
    // out changes only once the whole line has passed. hex stays a view into the caller's text,
    // while name is a copy because unescaping can shorten it.
    out.hex = line.substr(0, space);
    out.name = std::move(name);
    out.binary = mark == '*';
    return true;
}

bool sha256sum_find(std::string_view text, std::string_view name, sha256_bytes &out, std::string &why)
{
    struct Hit {
        size_t line_no;
        std::string_view hex;
    };
    // Both kinds are gathered in one pass, since an exact match may follow lines that match by
    // base name only.
    std::vector<Hit> exact, by_base;
    std::string_view base = base_name(name);
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        line_no++;
        Sha256sumLine l;
        if (line.empty() || line[0] == '#' || !parse_sha256sum_line(line, l)) continue;
        // The stored hex points into the caller's text, not into l, so it outlives this turn of
        // the loop.
        if (l.name == name) exact.push_back({line_no, l.hex});
        else if (!base.empty() && base_name(l.name) == base) by_base.push_back({line_no, l.hex});
    }
    const std::vector<Hit> &hits = exact.empty() ? by_base : exact;
    std::string shown(name);
    if (hits.empty()) {
        why = "no line names " + shown;
        return false;
    }
    if (hits.size() > 1) {
        why = "more than one line names " + shown + " (lines";
        for (size_t i = 0; i < hits.size(); i++) why += (i ? ", " : " ") + std::to_string(hits[i].line_no);
        why += ")";
        return false;
    }
    if (!parse_sha256_hex(hits[0].hex, out)) {
        why = "line " + std::to_string(hits[0].line_no) + ": the digest of " + shown + " is not 64 hex digits";
        return false;
    }
    return true;
}

int read_small_file(const char *path, size_t max, std::string &out)
{
    bool stdin_ = strcmp(path, "-") == 0;
    // Standard input is given to the owner as -1, so descriptor 0 stays open afterwards.
    fd_owner owned(stdin_ ? -1 : open(path, O_RDONLY | O_CLOEXEC));
    int fd = stdin_ ? 0 : owned.fd;
    if (fd < 0) return errno;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        // out never exceeds max, so the subtraction cannot wrap. A file of exactly max bytes
        // passes; on EFBIG, out keeps the pieces read before.
        if ((size_t)n > max - out.size()) return EFBIG;
        out.append(buf, (size_t)n);
    }
}

} // namespace cli

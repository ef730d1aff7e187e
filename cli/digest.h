// SHA-256 for verified downloads: the digest itself (Nettle's, linked into the
// tool only; the library stays libc-only), its 64-digit hex form, a whole file
// digested from a descriptor, and the line of a sha256sum file that names a
// given file.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

using sha256_bytes = std::array<uint8_t, SHA256_DIGEST_SIZE>;

// An incremental digest: update() with the pieces in order, then digest() or
// hex(). Either ends the message and starts a new one.
class Sha256 {
public:
    Sha256() { reset(); }
    void reset() { sha256_init(&ctx_); }
    void update(const void *data, size_t n) { sha256_update(&ctx_, n, static_cast<const uint8_t *>(data)); }
    sha256_bytes digest();
    std::string hex();

private:
    ::sha256_ctx ctx_; // plain state, nothing to release
};

// 64 lowercase hex digits.
std::string sha256_hex(const sha256_bytes &d);
// Exactly 64 hex digits, either case, nothing before or after.
bool parse_sha256_hex(std::string_view text, sha256_bytes &out);

// The digest of the first size bytes of fd, read with pread from offset 0 in
// 1 MiB pieces (the descriptor's offset is left alone). 0, or an errno value:
// a read error's, EIO when the file ends before size, ENOMEM.
int sha256_fd(int fd, uint64_t size, sha256_bytes &out);

// One line of a sha256sum file: "HEX  NAME" (text mode) or "HEX *NAME"
// (binary mode). A line that starts with '\' has its name escaped, "\\" for
// a backslash, "\n" for a newline and "\r" for a carriage return. One
// trailing carriage return (a file written on DOS) is dropped. hex is left
// unchecked here: a malformed digest matters only on the line that names the
// file asked for. false: not such a line.
struct Sha256sumLine {
    std::string_view hex;
    std::string name;
    bool binary = false;
};
bool parse_sha256sum_line(std::string_view line, Sha256sumLine &out);

// The digest that the text of a sha256sum file gives for name (the remote or
// local file's name as the caller chooses). Lines whose name is exactly name
// count first; when there is none, lines whose base name (after the last '/')
// is name's base name, so "./fw.bin" and "images/fw.bin" find "fw.bin" and
// the reverse. Blank lines, comments ('#') and lines of other shapes are
// skipped, as sha256sum -c skips them. false with why set when no line names
// the file, more than one does (even with the same digest: the file is
// ambiguous), or the naming line's digest is not 64 hex digits; why names the
// line numbers, e.g. "lines 3 and 9 both name fw.bin".
bool sha256sum_find(std::string_view text, std::string_view name, sha256_bytes &out, std::string &why);

// Reads a whole file (path "-": standard input) of at most max bytes into
// out, for sha256sum_find. 0, or an errno value (EFBIG when it is longer).
int read_small_file(const char *path, size_t max, std::string &out);

} // namespace cli

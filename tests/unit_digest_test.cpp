// The tool's SHA-256: known digests, hex digits, whole files from a
// descriptor, and the sha256sum line that names a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "cli/digest.h"
#include "support/util.h"

namespace {

using cli::Sha256;
using cli::sha256_bytes;

// Expected digests of the empty message, of "abc" and of a million 'a's. The parsing tests below
// reuse them as ready-made valid hex strings.
const char *const k_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char *const k_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char *const k_million_a = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Digest, KnownVectors)
{
    Sha256 h;
    // No update has been made yet, so this is the digest of the empty message.
    EXPECT_EQ(h.hex(), k_empty);
    h.update("abc", 3);
    EXPECT_EQ(h.hex(), k_abc);
    // hex() started a new message: the same again, not "abcabc".
    h.update("abc", 3);
    EXPECT_EQ(h.hex(), k_abc);
    // At 56 bytes the message fits one 64-byte block, but the padding bit and the 8-byte length no
    // longer do, so finishing it has to process a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    h.update(two_blocks.data(), two_blocks.size());
    EXPECT_EQ(h.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Digest, MillionAInUnevenPieces)
{
    const std::string a(1000, 'a');
    Sha256 h;
    // Pieces of 1..1000 bytes (0 too), crossing the 64-byte block edges at
    // every offset.
    size_t done = 0;
    // The sizes run 0, 13, 104, 741, 195 and so on. The modulus keeps them at 1000 or less, which
    // is the length of the buffer they are taken from.
    for (size_t piece = 0; done < 1000000; piece = (piece * 7 + 13) % 1001) {
        // Trims the last piece so that the total is exactly a million bytes.
        size_t n = std::min(piece, 1000000 - done);
        h.update(a.data(), n);
        done += n;
    }
    EXPECT_EQ(h.hex(), k_million_a);
}

// Accepts exactly 64 hex digits in either case. Several bad rows keep the length at 64 and spoil a
// single character, so a check of the length alone would not catch them; the embedded NUL does the
// same against code that stops at a terminator.
TEST(Digest, HexParsing)
{
    sha256_bytes want;
    ASSERT_TRUE(cli::parse_sha256_hex(k_abc, want));
    EXPECT_EQ(cli::sha256_hex(want), k_abc);
    const std::string abc = k_abc;
    std::string upper = abc;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (auto &c : upper) c = (char)toupper((unsigned char)c);
    std::string mixed = abc;
    mixed[0] = 'B', mixed[63] = 'D';
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {abc, true},
        {upper, true},
        {mixed, true},
        {"", false},
        {abc.substr(0, 63), false},
        {abc + "0", false},
        {abc.substr(0, 62) + "g0", false},
        {" " + abc.substr(1), false},
        {abc.substr(0, 63) + "\n", false},
        {abc.substr(0, 32) + std::string("\0", 1) + abc.substr(33), false},
        {"0x" + abc.substr(2), false},
    };
    for (const auto &c : cases) {
        sha256_bytes got{};
        // A copy of the output as it was before the call, to show that a refused text does not
        // leave a partial digest behind.
        sha256_bytes before = got;
        EXPECT_EQ(cli::parse_sha256_hex(c.text, got), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(got, want) << c.text;
        else EXPECT_EQ(got, before) << "a refused text leaves the output alone: " << c.text;
    }
}

TEST(Digest, WholeFileFromADescriptor)
{
    std::string path = tu::make_dir("digest") + "/f";
    // Three pieces and a bit: the last read is short.
    const std::string data = tu::random_bytes((3 << 20) + 17, 7);
    tu::write_file(path, data);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Moves the offset off the start: the digest must cover the file from byte 0 all the same, and
    // the offset must still be 5 afterwards.
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    Sha256 h;
    h.update(data.data(), data.size());
    sha256_bytes got{};
    EXPECT_EQ(cli::sha256_fd(fd, data.size(), got), 0);
    // digest() also starts a new message, so h can be fed the 1000-byte prefix next without being
    // reset.
    EXPECT_EQ(got, h.digest());
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5) << "the descriptor's offset is left alone";
    // A prefix digests the prefix; a size past the end is an error.
    h.update(data.data(), 1000);
    EXPECT_EQ(cli::sha256_fd(fd, 1000, got), 0);
    EXPECT_EQ(got, h.digest());
    // Asking for one byte more than the file has reports EIO as the return value, so a short file
    // cannot pass for a complete one.
    EXPECT_EQ(cli::sha256_fd(fd, data.size() + 1, got), EIO);
    EXPECT_EQ(cli::sha256_fd(fd, 0, got), 0);
    EXPECT_EQ(cli::sha256_hex(got), k_empty);
    close(fd);
    EXPECT_EQ(cli::sha256_fd(fd, 1, got), EBADF);
}

// A line is the digest, a space, a mode mark (space or '*') and the name. A third space therefore
// belongs to the name, and a final carriage return is dropped. A leading backslash turns on
// escapes in the name, of which \\, \n and \r are accepted. The digest is not checked here: "abcd"
// passes.
TEST(Digest, Sha256sumLines)
{
    const struct {
        const char *line;
        bool ok;
        const char *hex, *name;
        bool binary;
    } cases[] = {
        {"abcd  fw.bin", true, "abcd", "fw.bin", false},
        {"abcd *fw.bin", true, "abcd", "fw.bin", true},
        {"abcd  fw.bin\r", true, "abcd", "fw.bin", false},
        {"abcd   lead space", true, "abcd", " lead space", false},
        {"abcd  back\\slash", true, "abcd", "back\\slash", false}, // not escaped: taken as it stands
        {"\\abcd  back\\\\slash", true, "abcd", "back\\slash", false},
        {"\\abcd *new\\nline\\rcr", true, "abcd", "new\nline\rcr", true},
        {"\\abcd  bad\\tescape", false, "", "", false},
        {"\\abcd  trailing\\", false, "", "", false},
        {"abcd fw.bin", false, "", "", false}, // no mode mark
        {"abcd  ", false, "", "", false},      // no name
        {" abcd  fw.bin", false, "", "", false},
        {"abcd", false, "", "", false},
        {"SHA256 (fw.bin) = abcd", false, "", "", false},
    };
    for (const auto &c : cases) {
        cli::Sha256sumLine l;
        ASSERT_EQ(cli::parse_sha256sum_line(c.line, l), c.ok) << c.line;
        // The fields of a refused line are not examined, so the empty strings in those rows are
        // mere fillers.
        if (!c.ok) continue;
        EXPECT_EQ(l.hex, c.hex) << c.line;
        EXPECT_EQ(l.name, c.name) << c.line;
        EXPECT_EQ(l.binary, c.binary) << c.line;
    }
}

TEST(Digest, Sha256sumFileFindsTheOneLineNamingTheFile)
{
    const std::string abc = k_abc, empty = k_empty, mil = k_million_a;
    const struct {
        std::string text, name;
        const char *want; // digest, or the error text
    } cases[] = {
        {abc + "  fw.bin\n" + empty + "  other.bin\n", "fw.bin", k_abc},
        {empty + "  other.bin\n" + abc + " *fw.bin", "fw.bin", k_abc}, // binary mark, no final newline
        {"# made by hand\n\n" + abc + "  fw.bin\r\n", "fw.bin", k_abc},
        // Base names match when no line names the file exactly, both ways.
        {abc + "  ./fw.bin\n", "fw.bin", k_abc},
        {abc + "  fw.bin\n", "images/fw.bin", k_abc},
        // An exact name wins over base names.
        {empty + "  a/fw.bin\n" + abc + "  b/fw.bin\n", "b/fw.bin", k_abc},
        {empty + "  a/fw.bin\n" + abc + "  b/fw.bin\n", "fw.bin", "more than one line names fw.bin (lines 1, 2)"},
        {"\\" + mil + "  new\\nline\n", "new\nline", k_million_a},
        {abc + "  new\\nline\n", "new\nline", "no line names new\nline"},
        {"\\" + abc + "  back\\\\slash\n", "back\\slash", k_abc},
        {abc + "  fw.bin.old\n" + abc + "  old-fw.bin\n", "fw.bin", "no line names fw.bin"},
        {"", "fw.bin", "no line names fw.bin"},
        // Twice, even with the same digest: ambiguous.
        {abc + "  fw.bin\n" + abc + "  fw.bin\n", "fw.bin", "more than one line names fw.bin (lines 1, 2)"},
        {abc + "  fw.bin\n# x\n" + empty + " *fw.bin\n" + mil + "  ./fw.bin\n", "fw.bin",
         "more than one line names fw.bin (lines 1, 3)"},
        // A malformed digest counts only on the line that names the file.
        {"xyz  other.bin\n" + abc + "  fw.bin\n", "fw.bin", k_abc},
        {empty + "  other.bin\n" + abc.substr(1) + "  fw.bin\n", "fw.bin",
         "line 2: the digest of fw.bin is not 64 hex digits"},
        {"z" + abc.substr(1) + "  fw.bin\n", "fw.bin", "line 1: the digest of fw.bin is not 64 hex digits"},
    };
    for (const auto &c : cases) {
        sha256_bytes got{}, want;
        std::string why;
        bool found = cli::sha256sum_find(c.text, c.name, got, why);
        // The expected text itself decides the branch: if it parses as a digest the search must
        // succeed, otherwise it is the error message to compare. This works because none of the
        // messages is 64 hex digits.
        if (cli::parse_sha256_hex(c.want, want)) {
            EXPECT_TRUE(found) << c.text << why;
            EXPECT_EQ(got, want) << c.text;
        } else {
            EXPECT_FALSE(found) << c.text;
            EXPECT_EQ(why, c.want) << c.text;
        }
    }
}

TEST(Digest, ReadSmallFile)
{
    std::string dir = tu::make_dir("sums");
    tu::write_file(dir + "/SUMS", std::string(20000, 'x'));
    std::string text;
    // The limit is inclusive: 20000 bytes pass with a limit of 20000 and give EFBIG with 19999.
    EXPECT_EQ(cli::read_small_file((dir + "/SUMS").c_str(), 20000, text), 0);
    EXPECT_EQ(text.size(), 20000u);
    EXPECT_EQ(cli::read_small_file((dir + "/SUMS").c_str(), 19999, text), EFBIG);
    EXPECT_EQ(cli::read_small_file((dir + "/none").c_str(), 100, text), ENOENT);
    EXPECT_EQ(cli::read_small_file(dir.c_str(), 100, text), EISDIR);
    // Counts open descriptors around a call that fails on size, a point where the file may already
    // be open and a missed close would show.
    int before = tu::fd_count();
    cli::read_small_file((dir + "/SUMS").c_str(), 100, text);
    EXPECT_EQ(tu::fd_count(), before) << "every exit closes the file";
}

} // namespace

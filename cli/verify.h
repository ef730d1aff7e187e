// Verified downloads for get and cat: the digest the command line expects
// (--sha256 HEX, or the line of a --sha256-file that names the file), and
// one download's check on the library's verify callback, digesting the data
// through its data tap as it is stored.
#pragma once

#include <cstdint>
#include <string>

#include "cli/tool.h"
#include "tftpc.h"

#if TFTPC_HAVE_NETTLE
#include "cli/digest.h"
#endif

namespace cli {

// Whether this build has the digests (it was built with Nettle).
bool digest_support();
// --sha256's value as 64 lowercase digits; false when it is no such digest.
bool normal_sha256_hex(const std::string &text, std::string &out);

// The digests --sha256 or --sha256-file give, read once before any request.
class ExpectedDigests {
public:
    // Reads --sha256-file when given; -1, or the exit status after the
    // error line.
    int load(const Options &o);
    bool wanted() const { return !hex_.empty() || from_file_; }
    // The digest for the download of the URL (its parts) into local (""
    // for standard output): --sha256's, or that of the --sha256-file line
    // that names local, else the URL's base name. -1 with hex set (""
    // when none is wanted), or the exit status after the error line.
    int find(const std::string &what, const std::string &local, const tftpc_url_t &parts, std::string &hex) const;

private:
    std::string hex_;  // --sha256's
    bool from_file_ = false;
    std::string file_, text_; // --sha256-file's name and text
};

// One download's check: attach() sets the library's verify callback and
// data tap. After the call, mismatched() tells whether the data was refused
// for its digest (the call then failed with EBADMSG).
class Verifier {
public:
    // expected: 64 lowercase hex digits; "" = no check (attach does nothing).
    void expect(const std::string &expected) { expected_ = expected; }
    void attach(tftpc_xfer_opts_t &x);
    bool mismatched() const { return mismatched_; }
    // The data's digest once the check ran, else "".
    const std::string &received() const { return received_; }
    // The one error line after a mismatch (without "tftpc: "): what, both
    // digests, and whether local was left as it was or the data already
    // went out (a download written in place).
    std::string mismatch_text(const std::string &what, const std::string &local) const;

private:
    static void tap(void *arg, const void *data, size_t n);
    static int verify(void *arg, int fd, uint64_t size);

    std::string expected_, received_;
    bool mismatched_ = false, in_place_ = false;
    uint64_t tapped_ = 0; // bytes the tap has digested
#if TFTPC_HAVE_NETTLE
    Sha256 sha_;
#endif
};

} // namespace cli

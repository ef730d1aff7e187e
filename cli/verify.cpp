// Verified downloads; see verify.h.
#include "cli/verify.h"

#include <cerrno>
#include <cstring>

namespace cli {

#if TFTPC_HAVE_NETTLE

namespace {

// A sha256sum file lists a tree of images at most: more is no such file.
constexpr size_t k_max_sum_file = 16 << 20;

std::string base_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

} // namespace

bool digest_support() { return true; }

bool normal_sha256_hex(const std::string &text, std::string &out)
{
    sha256_bytes d;
    if (!parse_sha256_hex(text, d)) return false;
    out = sha256_hex(d);
    return true;
}

int ExpectedDigests::load(const Options &o)
{
    hex_ = o.sha256;
    if (o.sha256_file.empty()) return -1;
    from_file_ = true;
    file_ = o.sha256_file;
    if (int e = read_small_file(file_.c_str(), k_max_sum_file, text_))
        return fail(e == EFBIG ? k_usage : k_local,
                    "--sha256-file " + file_ + ": " + (e == EFBIG ? "longer than 16 MiB, no sha256sum file" : strerror(e)));
    return -1;
}

int ExpectedDigests::find(const std::string &what, const std::string &local, const tftpc_url_t &parts,
                          std::string &hex) const
{
    hex = hex_;
    if (!from_file_) return -1;
    // The local name first (as given, or a line's path with its base name),
    // then the file's name on the server.
    const std::string remote = base_of(parts.path);
    std::string why, why_remote;
    sha256_bytes d;
    bool found = !local.empty() && sha256sum_find(text_, local, d, why);
    // Only a name that no line gives falls through; an ambiguous or
    // malformed line is an answer of its own.
    static constexpr char k_none[] = "no line names ";
    if (!found && (local.empty() || (why.rfind(k_none, 0) == 0 && base_of(local) != remote))) {
        found = sha256sum_find(text_, remote, d, why_remote);
        if (!found && (local.empty() || why_remote.rfind(k_none, 0) != 0)) why = why_remote;
        else if (!found) why = k_none + local + " or " + remote;
    }
    if (!found) return fail(k_usage, what + ": --sha256-file " + file_ + ": " + why);
    hex = sha256_hex(d);
    return -1;
}

void Verifier::tap(void *arg, const void *data, size_t n)
{
    Verifier &v = *static_cast<Verifier *>(arg);
    v.sha_.update(data, n);
    v.tapped_ += n;
}

int Verifier::verify(void *arg, int fd, uint64_t size)
{
    Verifier &v = *static_cast<Verifier *>(arg);
    v.in_place_ = fd < 0;
    sha256_bytes d;
    if (v.tapped_ == size) {
        d = v.sha_.digest();
    } else if (fd < 0) {
        // Written in place and not all seen: nothing left to read it from.
        return EIO;
    } else if (int e = sha256_fd(fd, size, d)) {
        return e;
    }
    v.received_ = sha256_hex(d);
    if (v.received_ == v.expected_) return 0;
    v.mismatched_ = true;
    return EBADMSG;
}

#else // no Nettle: the options are refused before anything else happens

bool digest_support() { return false; }
bool normal_sha256_hex(const std::string &, std::string &) { return false; }
int ExpectedDigests::load(const Options &) { return -1; }
int ExpectedDigests::find(const std::string &, const std::string &, const tftpc_url_t &, std::string &hex) const
{
    hex.clear();
    return -1;
}
void Verifier::tap(void *, const void *, size_t) {}
int Verifier::verify(void *, int, uint64_t) { return 0; }

#endif

void Verifier::attach(tftpc_xfer_opts_t &x)
{
    if (expected_.empty()) return;
    x.verify = verify;
    x.verify_arg = this;
    x.on_data = tap;
    x.on_data_arg = this;
}

std::string Verifier::mismatch_text(const std::string &what, const std::string &local) const
{
    return what + ": SHA-256 mismatch: expected " + expected_ + ", received " + received_ +
           (in_place_ ? "; the data is already written to " + local + " and stays there"
                      : "; " + local + " is left as it was");
}

} // namespace cli

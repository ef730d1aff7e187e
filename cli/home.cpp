// Where the library keeps its files for the tool: under TMPDIR, which the
// tool points at a private directory of the user's when it is unset, and
// opening them as the library does.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/tool.h"
#include "tftpc.h"

namespace cli {

namespace {

std::string g_home_note;

// ${XDG_STATE_HOME:-$HOME/.local/state}/tftpc; relative values do not count,
// as the XDG rules say. Empty when no home directory is known; *home_len is
// the length of the home directory in it, which is not created (0 when the
// name comes from XDG_STATE_HOME).
std::string private_dir(size_t *home_len = nullptr)
{
    if (home_len) *home_len = 0;
    const char *state = getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/tftpc";
    const char *home = getenv("HOME");
    std::string h = home != nullptr && home[0] == '/' ? home : "";
    if (h.empty()) {
        const struct passwd *pw = getpwuid(geteuid());
        if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') h = pw->pw_dir;
    }
    if (h.empty()) return "";
    if (home_len) *home_len = h.size();
    return h + "/.local/state/tftpc";
}

// Creates dir and its missing parents past the first from characters
// (0700); it must end as a directory of this user that nobody else can write.
bool make_private_dir(const std::string &dir, size_t from, std::string &why)
{
    for (size_t i = from + 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        const std::string level = dir.substr(0, i);
        if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create " + level + ": " + strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "not a directory of this user closed to others";
        return false;
    }
    return true;
}

} // namespace

void choose_library_home()
{
    if (const char *dir = getenv("TMPDIR")) {
        g_home_note = std::string(dir) + " (from TMPDIR)";
        return;
    }
    size_t home_len;
    std::string dir = private_dir(&home_len), why = "no home directory";
    if (dir.empty() || !make_private_dir(dir, home_len, why)) {
        g_home_note = "TMPDIR is not set and the tool's own directory " + (dir.empty() ? "" : dir + " ") +
                      "cannot be used (" + why + ")";
        return;
    }
    // The standalone host's temporary storage home also falls back to
    // TMPDIR: virtual files' temporary copies stay in /tmp, as without it.
    const char *tmp_home = getenv("TFTPC_HOME_TMP");
    if (tmp_home == nullptr || tmp_home[0] == '\0') setenv("TFTPC_HOME_TMP", "/tmp", 1);
    setenv("TMPDIR", dir.c_str(), 1);
    g_home_note = dir + " (TMPDIR was not set: the tool's own directory)";
}

std::string library_home_note()
{
    if (!g_home_note.empty()) return g_home_note;
    if (const char *dir = getenv("TMPDIR")) return std::string(dir) + " (from TMPDIR)";
    std::string dir = private_dir();
    if (dir.empty()) return "TMPDIR is not set and no home directory is known";
    return dir + " (TMPDIR is not set: the tool's own directory, created 0700 when needed)";
}

int open_regular(const std::string &path, int flags, bool &not_regular)
{
    not_regular = false;
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0) {
        not_regular = errno == ELOOP;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        not_regular = true;
        return -1;
    }
    return fd;
}

bool write_record(int fd, const void *record, size_t size)
{
    const char *p = static_cast<const char *>(record);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

bool lock_whole(int fd, short type)
{
    while (file_lock(fd, F_SETLKW, type, 0, SEEK_SET, 0) != 0)
        if (errno != EINTR) return false;
    return true;
}

} // namespace cli

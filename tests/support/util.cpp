#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "loopback.h"

namespace tu {

static std::string g_tmpdir;
static std::string g_dirty_file;
static bool g_private_dirty;

const std::string &tmpdir() { return g_tmpdir; }

std::string make_dir(const std::string &name)
{
    std::string p = g_tmpdir + "/" + name;
    std::string cmd = "rm -rf '" + p + "' && mkdir -p '" + p + "'";
    if (system(cmd.c_str()) != 0) abort();
    return p;
}

tftpc_cfg_t blank_config()
{
    tftpc_cfg_t c;
    memset(&c, 0, sizeof c);
    return c;
}

std::string config_path() { return g_tmpdir + "/app/tftpc/tftpc_config.dat"; }
std::string stat_path() { return g_tmpdir + "/app/tftpc/tftpc_stat.dat"; }

void write_config(const tftpc_cfg_t &cfg)
{
    mkdir((g_tmpdir + "/app").c_str(), 0700);
    mkdir((g_tmpdir + "/app/tftpc").c_str(), 0700);
    write_file(config_path(), std::string(reinterpret_cast<const char *>(&cfg), sizeof cfg));
}

void write_config(int port, bool options, int blksize, int timeout, bool stats, bool log)
{
    tftpc_cfg_t c = blank_config();
    c.port = port;
    c.option_off = options ? 0 : 1;
    c.blksize = blksize;
    c.timeout = timeout;
    c.stat_on = stats;
    c.log_on = log;
    write_config(c);
}

void remove_config() { unlink(config_path().c_str()); }

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = (char)(rng() & 0xff);
    return s;
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    // 64-bit entries: a 32-bit build run under user-mode emulation on a 64-bit
    // kernel gets 64-bit directory offsets, which readdir refuses (EOVERFLOW).
    while (auto *e = readdir64(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

int fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (auto *e = readdir64(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own descriptor
}

bool private_dirty_ratio() { return g_private_dirty; }

std::string dirty_ratio() { return read_file("/proc/sys/vm/dirty_ratio"); }

void set_dirty_ratio(const std::string &value)
{
    if (g_private_dirty) write_file(g_dirty_file, value);
}

int free_udp_port(bool v6)
{
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t l;
    sockaddr_storage a = loopback(v6, 0, &l);
    bind(s, reinterpret_cast<sockaddr *>(&a), l);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    close(s);
    return v6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    remove(p);
    return 0;
}

void remove_tree(const std::string &path)
{
    if (!path.empty()) nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static void cleanup()
{
    remove_tree(g_tmpdir);
    if (!g_dirty_file.empty()) unlink(g_dirty_file.c_str());
}

// Called once from the test main, before any test.
void init_process()
{
    char dir[] = "/tmp/tftpc-test-XXXXXX";
    if (!mkdtemp(dir)) abort();
    g_tmpdir = dir;
    setenv("TMPDIR", dir, 1);
    atexit(cleanup);
    // A test that feeds a child's standard input must see EPIPE when the
    // child has already gone, not die of the signal.
    signal(SIGPIPE, SIG_IGN);

    // A download writes the system-wide dirty ratio: give this process (and
    // the servers it starts) a private mount namespace with a plain file over
    // the setting, so the machine's own value is never touched.
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        char f[] = "/tmp/tftpc-dirty-XXXXXX";
        int fd = mkstemp(f);
        if (fd >= 0) {
            if (write(fd, "20", 2) != 2) abort();
            close(fd);
            g_dirty_file = f;
            g_private_dirty = mount(f, "/proc/sys/vm/dirty_ratio", nullptr, MS_BIND, nullptr) == 0;
        }
    }
    // As root a download would write the machine's own setting: no test runs
    // without the stand-in. Without root the library cannot write it.
    if (geteuid() == 0 && !g_private_dirty) {
        fprintf(stderr, "tests: no private mount namespace with a stand-in for /proc/sys/vm/dirty_ratio (%s); "
                        "refusing to run as root on the machine's own setting\n", strerror(errno));
        exit(2);
    }
}

bool server_file_is(const std::string &path, const std::string &want)
{
    for (int i = 0; i < 200; i++) {
        if (read_file(path) == want) return true;
        usleep(10000);
    }
    return false;
}

} // namespace tu

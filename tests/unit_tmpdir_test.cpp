// The configuration read and the statistics save under a TMPDIR that other
// local users can write to: planted directories, links and FIFOs, for root
// and for an unprivileged user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "engine/stats.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

// What the library did in the child, sent back through a pipe.
struct Outcome {
    int read_result;
    int port;
    int path_made; // tftpc_make_path found the statistics name usable
    int logs;
    char log[2][200];
};

struct Who {
    uid_t runner; // the user the library runs as
    uid_t other;  // another local user
    const char *name;
};

void PrintTo(const Who &w, std::ostream *os) { *os << w.name; }

enum class Plant { none, app_root, app_other, tftpc_other, tftpc_group_w, app_other_w, app_link, file_links, fifos };

struct Case {
    Plant plant;
    bool used;           // the configuration is read and the statistics saved
    const char *refusal; // what the log lines say otherwise
    const char *what;
};

const Case k_cases[] = {
    {Plant::none, true, nullptr, "the user's own directories"},
    {Plant::app_root, true, nullptr, "app/ owned by root"},
    {Plant::app_other, false, "unsafe directory", "app/ owned by another user"},
    {Plant::tftpc_other, false, "unsafe directory", "app/tftpc/ owned by another user"},
    {Plant::tftpc_group_w, false, "unsafe directory", "app/tftpc/ writable by the group"},
    {Plant::app_other_w, false, "unsafe directory", "app/ writable by others (sticky)"},
    {Plant::app_link, false, "unsafe directory", "app/ a link to a good directory"},
    {Plant::file_links, false, "is not a regular file", "links at both file names"},
    {Plant::fifos, false, "is not a regular file", "FIFOs at both file names"},
};

std::string record(int port)
{
    tftpc_cfg_t c = tu::blank_config();
    c.port = port;
    return std::string(reinterpret_cast<const char *>(&c), sizeof c);
}

void make(const std::string &path, mode_t mode, uid_t owner)
{
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0 || chown(path.c_str(), owner, owner) != 0)
        abort();
}

void put(const std::string &path, const std::string &data, uid_t owner)
{
    tu::write_file(path, data);
    if (chown(path.c_str(), owner, owner) != 0) abort();
}

// A fresh TMPDIR laid out for one case: the configuration names port 4000,
// wherever it is.
void lay_out(const std::string &base, const Case &c, const Who &w)
{
    const std::string app = base + "/app", dir = app + "/tftpc";
    const std::string good = base + "/elsewhere";
    make(good, 0700, w.runner);
    make(good + "/tftpc", 0700, w.runner);
    put(good + "/tftpc/tftpc_config.dat", record(4000), w.runner);
    put(base + "/victim", "victim", w.runner);
    switch (c.plant) {
    case Plant::app_link:
        if (symlink(good.c_str(), app.c_str()) != 0) abort();
        return;
    case Plant::app_root: make(app, 0755, 0); break;
    case Plant::app_other: make(app, 0755, w.other); break;
    case Plant::app_other_w: make(app, 01777, w.runner); break;
    default: make(app, 0700, w.runner); break;
    }
    if (c.plant == Plant::tftpc_other) make(dir, 0755, w.other);
    else make(dir, c.plant == Plant::tftpc_group_w ? 0770 : 0700, w.runner);
    const std::string cfg = dir + "/tftpc_config.dat", st = dir + "/tftpc_stat.dat";
    if (c.plant == Plant::file_links) {
        if (symlink((good + "/tftpc/tftpc_config.dat").c_str(), cfg.c_str()) != 0 ||
            symlink((base + "/victim").c_str(), st.c_str()) != 0)
            abort();
    } else if (c.plant == Plant::fifos) {
        for (const std::string &f : {cfg, st})
            if (mkfifo(f.c_str(), 0600) != 0 || chown(f.c_str(), w.runner, w.runner) != 0) abort();
    } else {
        put(cfg, record(4000), c.plant == Plant::tftpc_other ? w.other : w.runner);
        if (chmod(cfg.c_str(), 0644) != 0) abort();
    }
}

// Runs the configuration read and the statistics save in a child that runs
// as w.runner. false when the child did not report (it hung or died).
bool run_library(const std::string &base, const Who &w, Outcome &out)
{
    int p[2];
    if (pipe(p) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // A FIFO taken for a file would block for ever: end the child instead.
        alarm(20);
        if (w.runner != 0 && (setgroups(0, nullptr) != 0 || setgid(w.runner) != 0 || setuid(w.runner) != 0))
            _exit(3);
        setenv("TMPDIR", base.c_str(), 1);
        th::reset();
        tftpc_debug(1);
        memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
        Outcome o{};
        o.read_result = tftpc_read_config();
        o.port = tftpc_port;
        char buf[TFTPC_NAME_SIZE];
        o.path_made = tftpc_make_path(buf, sizeof buf, "/app/tftpc/tftpc_stat.dat") != nullptr;
        tftp_time_stat_t s{};
        s.total_bytes = 42;
        tftp_save_time_stat(&s);
        const auto &logs = th::host().logs;
        o.logs = (int)logs.size();
        for (size_t i = 0; i < logs.size() && i < 2; i++)
            snprintf(o.log[i], sizeof o.log[i], "%s", logs[i].text.c_str());
        _exit(write(p[1], &o, sizeof o) == (ssize_t)sizeof o ? 0 : 4);
    }
    close(p[1]);
    ssize_t n = read(p[0], &out, sizeof out);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return n == (ssize_t)sizeof out && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

class SharedTmpdir : public testing::TestWithParam<Who> {};

TEST_P(SharedTmpdir, OnlyTheUsersOwnRegularFilesAreUsed)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the layouts belong to several users";
    const Who &w = GetParam();
    for (const Case &c : k_cases) {
        SCOPED_TRACE(c.what);
        char tmpl[] = "/tmp/tftpc-shared-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string base = tmpl;
        ASSERT_EQ(chmod(base.c_str(), 0755), 0); // reachable by the unprivileged runner
        lay_out(base, c, w);

        Outcome o{};
        bool reported = run_library(base, w, o);
        const std::string st = base + "/app/tftpc/tftpc_stat.dat";
        struct stat sb;
        bool saved = lstat(st.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == 104;
        std::string victim = tu::read_file(base + "/victim");
        bool elsewhere_written = tu::exists(base + "/elsewhere/tftpc/tftpc_stat.dat");
        tu::remove_tree(base);

        ASSERT_TRUE(reported) << "the library hung or failed in the child";
        EXPECT_EQ(victim, "victim");
        EXPECT_FALSE(elsewhere_written);
        if (c.used) {
            EXPECT_EQ(o.read_result, 0);
            EXPECT_EQ(o.port, 4000);
            EXPECT_TRUE(saved);
            EXPECT_TRUE(o.path_made);
        } else {
            EXPECT_EQ(o.read_result, -1);
            EXPECT_EQ(o.port, 69);
            EXPECT_FALSE(saved);
            EXPECT_EQ(o.path_made, c.plant == Plant::file_links || c.plant == Plant::fifos);
            // One line for each file, saying why, and nothing else.
            ASSERT_EQ(o.logs, 2);
            for (const char *line : o.log) EXPECT_NE(strstr(line, c.refusal), nullptr) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Users, SharedTmpdir,
                         testing::Values(Who{0, kNobody, "root"}, Who{kNobody, kDaemon, "nobody"}),
                         [](const testing::TestParamInfo<Who> &i) { return std::string(i.param.name); });

} // namespace

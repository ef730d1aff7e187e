// Interrupts of the transfer commands: SIGINT, SIGTERM, SIGHUP and SIGQUIT,
// taken by one watcher thread from a signalfd.
//
// The per-call transfers (get, put, size) see the first signal through
// their cancel flag; the virtual-file calls (cat, write) as the console's
// Ctrl+C. Both are set, so that whichever call runs stops.
//
// The signals stay blocked in every thread, so none cuts a system call of
// the library short (a cut wait would end the transfer as a failed wait,
// and a cut lock wait would lose the configuration). While a library call
// runs, the first signal becomes Ctrl+C for the library, which stops at its
// next look at the console and cleans up after itself; a second one ends the
// tool at once. Outside library calls the tool's own work may block for ever
// (a full standard output, a silent standard input): there the first signal
// ends the tool at once. Ending at once removes what the tool registered as
// its own and exits with 128 + the signal number, as a shell reports a
// process killed by that signal.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cli/tool.h"
#include "host/tftpc_host_linux.h"

namespace cli {

namespace {

constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Bit 0: a library call is running; above: the first signal taken during
// one (0 = none). One word, so that the end of a call and a signal at that
// moment cannot pass each other.
constexpr int k_in_call = 1;
std::atomic<int> g_state{0};
// The per-call transfers' cancel flag: set once, by the watcher.
volatile int g_cancel = 0;

// What the tool removes when it ends at once. Written by the main thread
// before `ready` is set; the watcher reads it only after seeing it set.
struct owned_path {
    char path[4096];
    std::atomic<bool> ready{false};
};
owned_path g_file;
char g_note[1024]; // "tftpc: <what>: interrupted\n"
std::atomic<size_t> g_note_len{0};

void set_owned(owned_path &o, const std::string &path)
{
    o.ready.store(false);
    if (path.empty() || path.size() >= sizeof o.path) return;
    memcpy(o.path, path.c_str(), path.size() + 1);
    o.ready.store(true);
}

// Held while the tool creates a file and registers it as its own, so that
// ending at once never falls between the two and leaves the file behind.
pthread_mutex_t g_owning = PTHREAD_MUTEX_INITIALIZER;

[[noreturn]] void end_now(int sig)
{
    pthread_mutex_lock(&g_owning); // never released: the process ends here
    if (g_file.ready.load()) unlink(g_file.path);
    size_t n = g_note_len.load();
    if (n > 0 && write(STDERR_FILENO, g_note, n) < 0) {
        // nothing more to say it with
    }
    _exit(128 + sig);
}

void *watch(void *arg)
{
    int fd = *static_cast<int *>(arg);
    for (;;) {
        struct signalfd_siginfo si;
        ssize_t n = read(fd, &si, sizeof si);
        if (n < 0 && errno == EINTR) continue;
        if (n != (ssize_t)sizeof si) _exit(k_fail); // cannot happen; never leave signals unwatched
        int sig = (int)si.ssi_signo;
        int st = k_in_call;
        if (g_state.compare_exchange_strong(st, k_in_call | sig << 8)) {
            g_cancel = 1;
            tftpc_host_interrupt();
            continue;
        }
        end_now(st >> 8 != 0 ? st >> 8 : sig);
    }
    return nullptr;
}

} // namespace

void install_signals()
{
    // A closed output pipe is reported, so that cat still removes its
    // temporary file.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : k_signals) {
        struct sigaction old;
        // A signal ignored by whoever started us (SIGINT for a background
        // job, SIGHUP under nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    static int fd = -1;
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    fd = signalfd(-1, &set, SFD_CLOEXEC);
    pthread_attr_t attr;
    pthread_t t;
    if (fd < 0 || pthread_attr_init(&attr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr); // default actions, then
        return;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, watch, &fd) != 0) {
        close(fd);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    pthread_attr_destroy(&attr);
}

void interrupt_note(const std::string &what)
{
    // On a terminal the progress line may stand there: the note replaces it.
    std::string line = (isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "") + std::string("tftpc: ") + what + "\n";
    g_note_len.store(0);
    if (line.size() > sizeof g_note) return;
    memcpy(g_note, line.data(), line.size());
    g_note_len.store(line.size());
}

const volatile int *cancel_flag() { return &g_cancel; }

void own_file(const std::string &path) { set_owned(g_file, path); }

owning_file::owning_file() { pthread_mutex_lock(&g_owning); }

owning_file::~owning_file() { pthread_mutex_unlock(&g_owning); }

library_call::library_call() { g_state.fetch_or(k_in_call); }

int library_call::finish()
{
    if (!done_) {
        done_ = true;
        sig_ = g_state.fetch_and(~k_in_call) >> 8;
    }
    return sig_;
}

library_call::~library_call() { finish(); }

} // namespace cli

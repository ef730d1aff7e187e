// Interrupts of the transfer commands: SIGINT, SIGTERM, SIGHUP and SIGQUIT,
// taken by one watcher thread from a signalfd. The same thread redraws the
// progress line when the terminal is resized (SIGWINCH) and ticks the note
// that says what is awaited.
//
// The per-call transfers (get, put, size) see the first signal through
// their cancel flag; the virtual-file calls (cat, write) as the console's
// Ctrl+C. Both are set, so that whichever call runs stops.
//
// The signals stay blocked in every thread, so none cuts a system call of
// the library short (a cut wait would end the transfer as a failed wait,
// and a cut lock wait would lose the configuration). While a library call
// runs, the first signal becomes Ctrl+C for the library, which stops at its
// next look at the console and cleans up after itself. Further signals only
// repeat it: the tool waits for the library to return, so that its staging
// and temporary files are removed however many signals come (closing a
// terminal sends two, from the shell and from the kernel). Only while a
// call has made nothing yet (the configuration's lock wait) does a second
// signal end the tool at once. Outside library calls the tool's own work
// may block for ever (a full standard output, a silent standard input):
// there the first signal ends the tool at once. Ending at once removes what
// the tool registered as its own and exits with 128 + the first signal's
// number, as a shell reports a process killed by that signal.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "cli/progress.h"
#include "cli/tool.h"
#include "host/tftpc_host_linux.h"

namespace cli {

namespace {

constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Bit 0: a library call is running; bit 1: it has made nothing that needs
// its clean-up yet; from bit 8: the first signal taken during one (0 =
// none). One word, so that the end of a call and a signal at that moment
// cannot pass each other.
constexpr int k_in_call = 1;
constexpr int k_holds_nothing = 2;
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

// Held while the tool creates a file and registers it as its own, and
// while a call comes to hold files, so that ending at once never falls
// between the two and leaves a file behind.
pthread_mutex_t g_owning = PTHREAD_MUTEX_INITIALIZER;

// The progress line the watcher ticks and redraws, and the descriptor that
// wakes the watcher to look at it again.
pthread_mutex_t g_drawing = PTHREAD_MUTEX_INITIALIZER;
Progress *g_progress = nullptr;
int g_wake = -1;

// With g_owning held (never released: the process ends here).
[[noreturn]] void end_locked(int sig)
{
    if (g_file.ready.load()) unlink(g_file.path);
    size_t n = g_note_len.load();
    if (n > 0 && write(STDERR_FILENO, g_note, n) < 0) {
        // nothing more to say it with
    }
    _exit(128 + sig);
}

[[noreturn]] void end_now(int sig)
{
    pthread_mutex_lock(&g_owning);
    end_locked(sig);
}

// One interrupt: the library's Ctrl+C during a call, else the end.
void take(int sig)
{
    int st = g_state.load();
    for (;;) {
        if ((st & k_in_call) == 0) end_now(st >> 8 != 0 ? st >> 8 : sig);
        if (st >> 8 != 0) break;
        if (g_state.compare_exchange_weak(st, st | sig << 8)) break;
    }
    g_cancel = 1;
    tftpc_host_interrupt();
    if (st >> 8 == 0 || (st & k_holds_nothing) == 0) return;
    // A second signal while the call holds nothing: end, unless it has just
    // come to hold files (that change is made under the same lock).
    pthread_mutex_lock(&g_owning);
    st = g_state.load();
    if ((st & k_in_call) == 0 || (st & k_holds_nothing) != 0) end_locked(st >> 8);
    pthread_mutex_unlock(&g_owning);
}

void *watch(void *arg)
{
    int fd = *static_cast<int *>(arg);
    for (;;) {
        int ms = -1;
        pthread_mutex_lock(&g_drawing);
        if (g_progress != nullptr) ms = g_progress->tick();
        pthread_mutex_unlock(&g_drawing);
        pollfd p[2] = {{fd, POLLIN, 0}, {g_wake, POLLIN, 0}};
        int ready = poll(p, 2, ms);
        if (ready < 0 && errno != EINTR) _exit(k_fail); // cannot happen; never leave signals unwatched
        if (ready <= 0) continue;
        uint64_t woken;
        if ((p[1].revents & POLLIN) != 0 && read(g_wake, &woken, sizeof woken) < 0) {
            // nonblocking: another look found it empty
        }
        struct signalfd_siginfo si;
        ssize_t n = read(fd, &si, sizeof si);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n != (ssize_t)sizeof si) _exit(k_fail);
        int sig = (int)si.ssi_signo;
        if (sig != SIGWINCH) {
            take(sig);
            continue;
        }
        pthread_mutex_lock(&g_drawing);
        if (g_progress != nullptr) g_progress->resize();
        pthread_mutex_unlock(&g_drawing);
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
    sigaddset(&set, SIGWINCH); // ignored by default: blocking it changes nothing else
    static int fd = -1;
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_attr_t attr;
    pthread_t t;
    if (fd < 0 || g_wake < 0 || pthread_attr_init(&attr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr); // default actions, then
        return;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &attr, watch, &fd) != 0) {
        close(fd);
        close(g_wake);
        g_wake = -1;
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

library_call::library_call(bool holds_nothing) { g_state.fetch_or(k_in_call | (holds_nothing ? k_holds_nothing : 0)); }

void library_call::holds_files()
{
    pthread_mutex_lock(&g_owning);
    g_state.fetch_and(~k_holds_nothing);
    pthread_mutex_unlock(&g_owning);
}

int library_call::finish()
{
    if (!done_) {
        done_ = true;
        sig_ = g_state.fetch_and(~(k_in_call | k_holds_nothing)) >> 8;
    }
    return sig_;
}

library_call::~library_call() { finish(); }

watched_progress::watched_progress(Progress &p)
{
    pthread_mutex_lock(&g_drawing);
    g_progress = &p;
    pthread_mutex_unlock(&g_drawing);
    uint64_t one = 1;
    if (g_wake >= 0 && write(g_wake, &one, sizeof one) < 0) {
        // the counter is full: the watcher is due to wake anyway
    }
}

watched_progress::~watched_progress()
{
    pthread_mutex_lock(&g_drawing);
    g_progress = nullptr;
    pthread_mutex_unlock(&g_drawing);
}

} // namespace cli

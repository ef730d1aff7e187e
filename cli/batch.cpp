// Several files in one get or put: every operand is checked before the
// first request, then up to --parallel transfers run at once on the
// per-call calls, each on its own thread with its own options and result
// record. All of them watch the tool's one cancel flag, so the first signal
// stops every transfer through the library's cancel path (each removes its
// own staging file), and none starts after it.
#include "cli/batch.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "cli/progress.h"
#include "cli/verify.h"

namespace cli {

namespace {

struct Job {
    std::string url, local, what; // what: "get URL", the start of its lines
    tftpc_url_t parts{};
    // Filled by the thread that runs it, read after all have ended.
    bool started = false;
    int r = -1, err = 0, status = 0;
    double seconds = -1;
    std::string message;      // the failure line, without "tftpc: "
    tftpc_xfer_result_t res{};
    // Bytes so far, for the progress line; under the set's lock (a 64-bit
    // atomic would need libatomic on 32-bit CPUs).
    uint64_t moved = 0;
    Verifier verifier;              // --sha256: the download's check
    struct Batch *batch = nullptr;
};

struct Batch {
    bool get = true;
    int vrf = -1;
    const Options *o = nullptr;
    std::vector<Job> jobs;
    tftpc_xfer_opts_t base{};
    Progress *progress = nullptr;
    bool shown = false;
    std::atomic<size_t> next{0};
    // Under lock: the figures of the line, and the lines written.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    uint64_t finished_bytes = 0; // of the transfers that have ended
    size_t done = 0, failed = 0;
    long last_ok = -1; // the last transfer to end well, for the statistics file
};

using clock_type = std::chrono::steady_clock;

std::string count_prefix(const Batch &b)
{
    return std::to_string(b.done) + "/" + std::to_string(b.jobs.size()) + " files  ";
}

// With b.lock held: the set's line from what every transfer has moved.
void redraw(Batch &b)
{
    uint64_t sum = b.finished_bytes;
    for (const Job &j : b.jobs)
        if (j.started) sum += j.moved;
    b.progress->update(sum, 0);
}

void job_progress(void *arg, uint64_t done, uint64_t)
{
    Job &j = *static_cast<Job *>(arg);
    pthread_mutex_lock(&j.batch->lock);
    j.moved = done;
    redraw(*j.batch);
    pthread_mutex_unlock(&j.batch->lock);
}

// A line above the progress line (there is always standard error to write
// it to, whether or not the line is drawn).
void say(Batch &b, const std::string &text) { b.progress->interject("tftpc: " + shown(text) + "\n"); }

void run_job(Batch &b, Job &j)
{
    tftpc_xfer_opts_t x = b.base;
    j.verifier.attach(x);
    if (b.shown) {
        x.progress = job_progress;
        x.progress_arg = &j;
    }
    j.res.size = sizeof j.res;
    j.res.server_code = -1;
    pthread_mutex_lock(&b.lock);
    j.started = true;
    pthread_mutex_unlock(&b.lock);
    const auto start = clock_type::now();
    int readable = b.get ? 0 : upload_readable(j.local);
    if (readable != 0) {
        j.r = -1;
        j.err = readable;
        j.res.error = readable;
    } else {
        errno = 0;
        j.r = b.get ? tftpc_get(j.url.c_str(), j.local.c_str(), &x, &j.res)
                    : tftpc_put(j.local.c_str(), j.url.c_str(), &x, &j.res);
        j.err = j.r != 0 ? (j.res.error != 0 ? j.res.error : errno) : 0;
    }
    j.seconds = std::chrono::duration<double>(clock_type::now() - start).count();

    pthread_mutex_lock(&b.lock);
    j.moved = 0;
    b.finished_bytes += j.res.bytes;
    if (j.r == 0) {
        b.done++;
        b.last_ok = &j - b.jobs.data();
    } else if (!(j.err == ECANCELED && *cancel_flag() != 0)) {
        // A cancel is no failure of this file: the set was interrupted.
        Outcome f = outcome_of(j.res, j.err, j.seconds, j.parts, x.port);
        f.local = j.local;
        f.writing = b.get;
        if (j.verifier.mismatched()) {
            j.status = k_digest;
            j.message = j.verifier.mismatch_text(j.what, j.local);
        } else if (readable != 0) {
            j.status = k_local;
            j.message = j.what + ": cannot read " + j.local + ": " + strerror(readable);
        } else {
            j.status = failure_text(j.what, f, j.message);
        }
        b.failed++;
        say(b, j.message);
    }
    if (b.shown) {
        b.progress->prefix(count_prefix(b));
        redraw(b);
    }
    if (j.r == 0 && b.o->verbose) {
        std::string host;
        int port = 0;
        address_text(j.res.server, host, port);
        say(b, j.what + ": " + std::to_string(j.res.bytes) + " bytes " + (b.get ? "from " : "to ") + host + " port " +
                   std::to_string(port) + ", " + std::to_string(j.res.stats.send_count) + " packets sent, " +
                   std::to_string(j.res.stats.resend_count) + " sent again");
    }
    pthread_mutex_unlock(&b.lock);
}

void *worker(void *arg)
{
    Batch &b = *static_cast<Batch *>(arg);
    for (;;) {
        // After a signal no further transfer starts.
        if (*cancel_flag() != 0) break;
        size_t i = b.next.fetch_add(1);
        if (i >= b.jobs.size()) break;
        run_job(b, b.jobs[i]);
    }
    return nullptr;
}

// The file name at the end of a URL's path, "" when it names none.
std::string base_name(const tftpc_url_t &parts)
{
    const std::string path = parts.path;
    std::string name = trim_blanks(path.substr(path.rfind('/') + 1));
    return name == "." || name == ".." ? "" : name;
}

std::string local_base_name(const std::string &local) { return local.substr(local.rfind('/') + 1); }

// The transfers the operands name; -1, or the exit status after the line
// that says which operand is refused.
int plan(const Options &o, Batch &b)
{
    const std::vector<std::string> &a = o.args;
    std::vector<std::pair<std::string, std::string>> pairs; // url, local
    tftpc_url_t parts;
    int st;
    if (b.get) {
        const bool into_dir = !o.output_dir.empty();
        if (into_dir) {
            struct stat sb;
            if (stat(o.output_dir.c_str(), &sb) != 0)
                return fail(k_local, "-O " + o.output_dir + ": " + strerror(errno));
            if (!S_ISDIR(sb.st_mode)) return fail(k_local, "-O " + o.output_dir + ": " + strerror(ENOTDIR));
        }
        // get URL LOCAL: the second operand is the local name.
        const size_t urls = into_dir ? a.size() : 1;
        for (size_t i = 0; i < urls; i++) {
            if ((st = check_url(a[i], parts)) >= 0) return st;
            if (!into_dir && a.size() == 2) {
                pairs.push_back({a[i], a[1]});
                break;
            }
            const std::string name = base_name(parts);
            if (name.empty())
                return fail(k_usage, "the URL names no file to store under its name" +
                                         std::string(into_dir ? " in " + o.output_dir : "; give LOCAL") + ": " + a[i]);
            pairs.push_back({a[i], into_dir ? o.output_dir + (o.output_dir.back() == '/' ? "" : "/") + name : name});
        }
    } else {
        std::string dir = a.back();
        if ((st = check_url(dir, parts)) >= 0) return st;
        if (a.size() > 2 && dir.back() != '/')
            return usage_error("put", "several files go to a directory URL, one that ends in /: " + dir);
        for (size_t i = 0; i + 1 < a.size(); i++) {
            if ((st = check_local(a[i])) >= 0) return st;
            // A URL that ends in '/' names a directory: each file keeps its own name there.
            pairs.push_back({dir.back() == '/' ? dir + local_base_name(a[i]) : dir, a[i]});
        }
    }
    std::set<std::string> targets;
    for (const auto &[url, local] : pairs) {
        if ((st = check_url(url, parts)) >= 0) return st;
        if ((st = check_local(local)) >= 0 || (st = check_absolute(local)) >= 0) return st;
        // Two transfers onto one file: one would fail as busy, or replace the other.
        const std::string &target = b.get ? local : url;
        if (!targets.insert(target).second) return fail(k_usage, "two transfers would write " + target);
    }
    ExpectedDigests want;
    if (b.get && (st = want.load(o)) >= 0) return st;
    b.jobs = std::vector<Job>(pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
        Job &j = b.jobs[i];
        j.url = pairs[i].first;
        j.local = pairs[i].second;
        j.what = std::string(b.get ? "get " : "put ") + j.url;
        check_url(j.url, j.parts); // taken above
        j.batch = &b;
        std::string hex;
        if (b.get && (st = want.find(j.what, j.local, j.parts, hex)) >= 0) return st;
        j.verifier.expect(hex);
    }
    return -1;
}

JsonResult json_of(const Batch &b, const Job &j, int sig)
{
    JsonResult out;
    out.url = j.url;
    out.local = j.local;
    out.operation = b.get ? "get" : "put";
    out.bytes = j.res.bytes;
    out.seconds = j.seconds;
    int port = 0;
    if (address_text(j.res.server, out.server_address, port)) out.server_port = (unsigned)port;
    out.blksize = j.res.blksize;
    out.window = j.res.window;
    out.resends = j.res.stats.resend_count;
    out.sha256 = j.verifier.received();
    out.status = j.r == 0 ? 0 : j.status;
    if (j.r != 0 && out.status == 0) {
        // Cancelled, or never started: the set was interrupted.
        out.status = 128 + sig;
        out.err = ECANCELED;
        out.message = j.what + (j.started ? ": interrupted" : ": interrupted before it started");
        return out;
    }
    if (out.status != 0) {
        out.err = j.err;
        out.message = j.message;
        out.server_code = j.res.server_code;
        out.server_text = j.res.server_text;
    }
    return out;
}

} // namespace

int worse_status(int a, int b) { return a > b ? a : b; }

bool batch_form(const Options &o)
{
    if (o.command != "get" && o.command != "put") return false;
    return o.json || o.parallel_set || !o.output_dir.empty() || (o.command == "put" && o.args.size() > 2);
}

int cmd_batch(const Options &o)
{
    Batch b;
    b.o = &o;
    b.get = o.command == "get";
    int st = plan(o, b);
    if (st >= 0) return st;
    if ((st = prepare(o, b.vrf)) >= 0) return st;

    const std::string what = o.command;
    interrupt_note(what + ": interrupted");
    // The configuration's defaults: a read that may wait for the file's
    // lock, so already inside the call (an interrupt then cancels the set,
    // a second one ends the tool: nothing exists yet).
    library_call call(true);
    xfer_opts_from(o, b.vrf, b.base);
    const bool tty = isatty(STDERR_FILENO) == 1;
    b.shown = !o.quiet && (tty || o.progress);
    Progress progress(b.shown ? STDERR_FILENO : -1, tty);
    b.progress = &progress;
    progress.prefix(count_prefix(b));
    watched_progress watched(progress);
    call.holds_files();

    // This thread runs transfers too; the others join it.
    const size_t threads = (size_t)o.parallel < b.jobs.size() ? (size_t)o.parallel : b.jobs.size();
    std::vector<pthread_t> started;
    for (size_t i = 1; i < threads; i++) {
        pthread_t t;
        if (pthread_create(&t, nullptr, worker, &b) != 0) break; // fewer at once, then
        started.push_back(t);
    }
    worker(&b);
    for (pthread_t t : started) pthread_join(t, nullptr);
    const int sig = call.finish();

    uint64_t bytes = 0;
    for (const Job &j : b.jobs) bytes += j.res.bytes;
    if (o.json) {
        for (const Job &j : b.jobs) {
            if (int e = write_json_result(STDOUT_FILENO, json_of(b, j, sig)))
                return fail(k_fail, what + ": writing standard output: " + strerror(e));
        }
    }
    if (sig != 0) {
        progress.abandon();
        return fail(128 + sig, what + ": interrupted; " + std::to_string(b.done) + " of " +
                                   std::to_string(b.jobs.size()) + " files complete");
    }
    if (b.last_ok >= 0 && config_stats_on()) save_stats(b.jobs[(size_t)b.last_ok].res.stats);
    const std::string files = b.jobs.size() == 1 ? " file" : " files";
    progress.prefix(b.failed == 0 ? std::to_string(b.done) + files + ": "
                                  : std::to_string(b.done) + " of " + std::to_string(b.jobs.size()) + files + " (" +
                                        std::to_string(b.failed) + " failed): ");
    progress.finish(bytes);
    int worst = k_ok;
    for (const Job &j : b.jobs) worst = worse_status(worst, j.status);
    return worst;
}

} // namespace cli

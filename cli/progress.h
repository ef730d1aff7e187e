// The progress line of get and put, the note while a server is awaited,
// and the summary that ends them.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

namespace cli {

// "512 B", "1.4 kB", "3.0 MB", "2.1 GB" (powers of 1000, as rates are given).
std::string human_bytes(uint64_t n);

// One line on a descriptor, redrawn in place on a terminal (at most 10 times
// a second, fitted to its width) or written as separate lines elsewhere (at
// most once a second). Every write is one system call, so a line is never
// torn. The transfer's thread updates it; another may tick and resize it:
// each call takes the line's lock.
class Progress {
public:
    // fd -1 draws nothing.
    Progress(int fd, bool terminal);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    // The library's progress callback; arg is the Progress.
    static void callback(void *arg, uint64_t done, uint64_t total);
    void update(uint64_t done, uint64_t total) { update_at(done, total, now() - start_); }
    // The summary ("3.0 MB in 0.09 s, 33.1 MB/s"), replacing the line.
    void finish(uint64_t done) { finish_at(done, now() - start_); }
    // Clears the line, so that an error line stands alone.
    void abandon();
    // On a terminal, a second without data shows what is awaited instead
    // ("waiting for <where>, 3 s"), until data comes.
    void wait_note(const std::string &where);
    // Text put before the line and the summary ("2/5 files  "); "" none.
    void prefix(const std::string &text);
    // Writes a whole line of text (its newline included) above the
    // progress line, which is then drawn again; straight to fd when no line
    // is drawn (fd -1: to standard error).
    void interject(const std::string &text);
    // Draws that note when due; the milliseconds until it is due again, -1
    // for never.
    int tick() { return tick_at(now() - start_); }
    // The terminal's width may have changed: read it and redraw.
    void resize() { resize_at(now() - start_); }

    // The texts and the clock taken apart, for the tests; t is the time
    // since the Progress was made, width the columns a text must fit in
    // (0 = no limit).
    static std::string line(uint64_t done, uint64_t total, double elapsed, int width = 0);
    static std::string summary(uint64_t done, double elapsed, int width = 0);
    static std::string waiting(const std::string &where, unsigned seconds, int width = 0);
    void update_at(uint64_t done, uint64_t total, double t);
    void finish_at(uint64_t done, double t);
    int tick_at(double t);
    void resize_at(double t);

private:
    double now() const;
    void put(const std::string &text) const;
    void draw(const std::string &text); // in place, on a terminal
    int width() const;
    // The prefix and text, fitted to width (0: no limit).
    std::string prefixed(const std::string &text, int width) const;

    mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    int fd_;
    bool tty_;
    double start_;
    double last_ = -1;      // when the line was last drawn; -1 never
    double last_data_ = 0;  // when data last moved (or the start)
    uint64_t done_ = 0, total_ = 0;
    std::string where_;     // what is awaited; "" shows no note
    unsigned waited_ = 0;   // the seconds the note on the line shows; 0 none
    int cols_ = 0;          // the terminal's width; 0 unknown
    std::string prefix_;    // put before the line and the summary
};

} // namespace cli

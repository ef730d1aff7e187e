// The progress line of get and put, and the summary that ends it.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// "512 B", "1.4 kB", "3.0 MB", "2.1 GB" (powers of 1000, as rates are given).
std::string human_bytes(uint64_t n);

// One line on a descriptor, redrawn in place on a terminal (at most 10 times
// a second) or written as separate lines elsewhere (at most once a second).
// Every write is one system call, so a line is never torn.
class Progress {
public:
    // fd -1 draws nothing.
    Progress(int fd, bool terminal);
    // The library's progress callback; arg is the Progress.
    static void callback(void *arg, uint64_t done, uint64_t total);
    void update(uint64_t done, uint64_t total) { update_at(done, total, now() - start_); }
    // The summary ("3.0 MB in 0.09 s, 33.1 MB/s"), replacing the line.
    void finish(uint64_t done) { finish_at(done, now() - start_); }
    // Clears the line, so that an error line stands alone.
    void abandon();

    // The texts and the clock taken apart, for the tests; t is the time
    // since the Progress was made.
    static std::string line(uint64_t done, uint64_t total, double elapsed);
    static std::string summary(uint64_t done, double elapsed);
    void update_at(uint64_t done, uint64_t total, double t);
    void finish_at(uint64_t done, double t);

private:
    double now() const;
    void put(const std::string &text) const;

    int fd_;
    bool tty_;
    double start_;
    double last_ = -1; // when the line was last drawn; -1 never
};

} // namespace cli

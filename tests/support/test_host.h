// Recording host: the eleven host services, capturing what the library says
// and answering what each test scripts.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace th {

struct LogLine {
    int level;
    std::string module;
    std::string tag;
    int flag;
    std::string text; // formatted
};

struct Host {
    std::vector<LogLine> logs;
    std::string console;
    int flushes = 0;
    // cli_getc_no_block: scripted keys first; then 3 on the interrupt_at-th
    // poll (1-based, 0 = never); otherwise -1 (no key).
    std::deque<int> keys;
    int interrupt_at = 0;
    int polls = 0;
    std::map<std::string, int> vrfs;                    // lsm_vrf_name2index
    std::map<int, uint32_t> ipv4;                       // network byte order
    std::map<int, std::array<uint8_t, 16>> ipv6;
    std::array<std::optional<std::string>, 4> homes;    // rootfs, sata, usb, tmp
};

Host &host();
// Clears everything recorded and scripted.
void reset();

// Texts of the log lines, in order.
std::vector<std::string> log_texts();
// True when a log line equals text exactly.
bool logged(const std::string &text);
// Number of log lines equal to text.
int log_count(const std::string &text);
// Index of the first log line equal to text, -1 when absent.
int log_index(const std::string &text);

} // namespace th

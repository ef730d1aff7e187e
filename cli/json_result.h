// --json: one JSON object per transfer, on one line of standard output, for
// scripts. The field names are part of the tool's interface and stay stable:
//
//   url, local, operation ("get", "put", "size"), bytes, seconds, rate (bytes
//   per second), server_address, server_port, blksize, window, resends,
//   status (the tool's exit status for this transfer, 0 on success), error
//   (null, or {errno, message, server_code, server_text}), sha256
//
// always all of them, in this order; a value that is not known is null.
// Strings are UTF-8: control characters (C0, DEL and C1) and U+2028/U+2029
// are written as \u00XX / \u20XX escapes, '"' and '\' as \" and \\; a byte
// that is not part of valid UTF-8 (a file name in another encoding) becomes
// U+FFFD, one for each maximal ill-formed piece as Unicode recommends, so the
// output is always valid JSON. Numbers never depend on the locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

struct JsonResult {
    std::string url;
    std::string local;          // "" -> null (size writes no file)
    const char *operation = ""; // "get", "put", "size"
    uint64_t bytes = 0;
    double seconds = -1;        // < 0 -> null; rate is bytes / seconds, null unless seconds > 0
    std::string server_address; // numeric, without brackets; "" -> null (the name did not resolve)
    unsigned server_port = 0;   // 0 -> null
    unsigned blksize = 0;       // the block size used; 0 -> null (no data moved)
    unsigned window = 0;        // blocks in flight used, 1 = lock-step; 0 -> null
    uint64_t resends = 0;
    int status = 0;             // 0: error is null, the fields below are not written
    int err = 0;                // errno value; 0 -> null
    std::string message;        // the tool's error text for this transfer
    int server_code = -1;       // the server's ERROR code; < 0 -> null, and server_text null too
    std::string server_text;
    std::string sha256;         // hex; "" -> null
};

// s as a JSON string, quotes included, appended to out.
void append_json_string(std::string &out, std::string_view s);
// The object and its closing newline.
std::string json_result_line(const JsonResult &r);
// Writes json_result_line(r) to fd, in one write(2) where fd takes it whole
// (a pipe takes 4096 bytes at once), so that the lines of transfers ending at
// the same time do not interleave; 0 or an errno value.
int write_json_result(int fd, const JsonResult &r);

} // namespace cli

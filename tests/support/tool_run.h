// Running the built tftpc tool as a child process for the tool tests:
// its standard input, output and error through pipes (or its standard
// error on a pseudo-terminal), its exit status or signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tool_run {

struct Call {
    std::vector<std::string> args;
    std::string input;                                      // standard input
    std::string cwd;                                        // "" = the test's cwd
    std::vector<std::pair<std::string, std::string>> env;   // set in the child
    std::vector<std::string> unset;                         // removed in the child
    std::string netns;                                      // run through ip netns exec
    bool keep_stdin = false;                                // leave stdin open for the test
    bool close_stderr = false;                              // start the tool with descriptor 2 closed
    bool tty_stderr = false;                                // standard error on a pseudo-terminal
    unsigned short tty_cols = 0, tty_rows = 0;              // its size; 0 = none set
    long long file_size_limit = -1;                         // RLIMIT_FSIZE in the child, -1 = inherited
};

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

struct Result {
    int status = -1;   // exit status, -1 when killed by a signal
    int signal = 0;
    std::string out, err;
};

// Starts the tool; standard input gets r.input and is closed unless
// r.keep_stdin.
Child spawn(const Call &r);
// Reads standard output and error to their ends and reaps the child.
Result collect(Child &c);
Result run(const Call &r);
Result tool(std::vector<std::string> args, const std::string &cwd = "");

// Line ends in s.
int lines(const std::string &s);
bool contains(const std::string &hay, const std::string &needle);
// The drawings in what the tool wrote to a terminal: the texts between
// line starts and line ends, the clear to the end of the line taken off.
std::vector<std::string> frames(std::string err);
// Status, signal and both outputs, for a failed expectation.
std::string describe(const Result &r);

} // namespace tool_run

// The tool's owner of one descriptor: closed when it goes out of scope.
#pragma once

#include <unistd.h>

namespace cli {

struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner()
    {
        if (fd >= 0) close(fd);
    }
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
};

} // namespace cli

// A child process that holds a record lock, for the tests of the
// library's configuration read and statistics save under lock.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tu {

// A child process holding a whole-file record lock on path until released.
struct LockHolder {
    pid_t pid = -1;
    int release_fd = -1;
    bool locked = false;

    LockHolder(const std::string &path, short type)
    {
        int ready[2], rel[2];
        // Close-on-exec: a program the test starts meanwhile must not keep
        // the release pipe open.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(rel, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(rel[1]);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            struct flock l;
            memset(&l, 0, sizeof l);
            l.l_type = type;
            l.l_whence = SEEK_SET;
            char ok = fd >= 0 && fcntl(fd, F_SETLK, &l) == 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            while (read(rel[0], &c, 1) > 0) {}
            _exit(0);
        }
        close(ready[1]);
        close(rel[0]);
        release_fd = rel[1];
        char ok = 0;
        locked = read(ready[0], &ok, 1) == 1 && ok;
        close(ready[0]);
    }
    void release()
    {
        if (release_fd < 0) return;
        close(release_fd);
        release_fd = -1;
        waitpid(pid, nullptr, 0);
    }
    ~LockHolder() { release(); }
};

} // namespace tu

// The per-call downloads' verify callback and data tap, and the transfers
// on a descriptor (tftpc_get_fd, tftpc_put_fd), against in.tftpd and atftpd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/atftpd.h"
#include "support/server_pair.h"
#include "support/tftpd.h"
#include "support/util.h"

namespace {

using Lines = std::vector<std::string>;

// What a verify callback saw, and what it answers.
struct Verdict {
    int answer = 0;
    int calls = 0;
    int fd = -2;
    int access = -1;  // O_ACCMODE of fd
    off_t offset = -1;
    uint64_t size = 0;
    std::string content; // read through fd
};

int verify_cb(void *arg, int fd, uint64_t size)
{
    Verdict &v = *static_cast<Verdict *>(arg);
    v.calls++;
    v.fd = fd;
    v.size = size;
    if (fd >= 0) {
        v.access = fcntl(fd, F_GETFL) & O_ACCMODE;
        v.offset = lseek(fd, 0, SEEK_CUR);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) v.content.append(buf, (size_t)n);
    }
    return v.answer;
}

void tap_cb(void *arg, const void *data, size_t n) { static_cast<std::string *>(arg)->append((const char *)data, n); }

// A pipe's two ends, closed at the end of the test.
struct Pipe {
    int rd = -1, wr = -1;
    Pipe() { EXPECT_EQ(pipe2(&rd, O_CLOEXEC), 0); }
    ~Pipe()
    {
        if (rd >= 0) close(rd);
        if (wr >= 0) close(wr);
    }
};

std::string drain(int fd)
{
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
}

template <class Server> class FdTest : public xfer::ServerPairTest<Server, typename Server::options_type> {
protected:
    void SetUp() override
    {
        xfer::ServerPairTest<Server, typename Server::options_type>::SetUp();
        tftpc_xfer_opts_init(&o);
        o.quiet = 1;
        o.timeout = 2;
        o.retry = 5;
        r.size = sizeof r;
    }
    Server &srv() { return this->server(false); }
    std::string url(const std::string &name) { return "tftp://127.0.0.1:" + std::to_string(srv().port()) + "/" + name; }
    std::string local(const std::string &name) { return this->path(name); }
    // The verify callback answers through v; the tap collects into tapped.
    void watch(Verdict &v, std::string &tapped)
    {
        o.verify = verify_cb;
        o.verify_arg = &v;
        o.on_data = tap_cb;
        o.on_data_arg = &tapped;
    }

    tftpc_xfer_opts_t o;
    tftpc_xfer_result_t r{};
};

// The option types of the two launchers under one name.
struct TftpdServer : tftpd::Server {
    using options_type = tftpd::Options;
    using tftpd::Server::Server;
};
struct AtftpdServer : atftpd::Server {
    using options_type = atftpd::Options;
    using atftpd::Server::Server;
};

using Servers = ::testing::Types<TftpdServer, AtftpdServer>;
TYPED_TEST_SUITE(FdTest, Servers);

// Kept or refused, with the tap digesting along: a kept file replaces the
// destination; a refused one leaves the old content and no staging file,
// and the call fails with the callback's value.
TYPED_TEST(FdTest, VerifyKeepsOrRefusesTheStagedFile)
{
    const std::string content = tu::random_bytes(200000 + 7, 21);
    tu::write_file(this->srv().path("img.bin"), content);
    for (int answer : {0, EBADMSG, EACCES}) {
        SCOPED_TRACE(answer);
        tu::write_file(this->local("img.bin"), "old content");
        Verdict v;
        v.answer = answer;
        std::string tapped;
        this->watch(v, tapped);
        this->o.window = answer == EBADMSG ? 8 : 0; // in order through a window too (atftpd grants one)
        errno = 0;
        int rc = tftpc_get(this->url("img.bin").c_str(), this->local("img.bin").c_str(), &this->o, &this->r);
        EXPECT_EQ(v.calls, 1);
        EXPECT_EQ(v.access, O_RDONLY);
        EXPECT_EQ(v.offset, 0);
        EXPECT_EQ(v.size, content.size());
        EXPECT_TRUE(v.content == content) << "the callback read " << v.content.size() << " bytes";
        EXPECT_TRUE(tapped == content) << "the tap saw " << tapped.size() << " bytes";
        if (answer == 0) {
            EXPECT_EQ(rc, 0) << strerror(errno);
            EXPECT_TRUE(tu::read_file(this->local("img.bin")) == content);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, answer);
            EXPECT_EQ(this->r.error, answer);
            EXPECT_EQ(tu::read_file(this->local("img.bin")), "old content");
        }
        EXPECT_EQ(tu::list_dir(this->dir()), Lines{"img.bin"}); // no staging file
    }
}

// The data tap sees nothing of a size pretest, and a failed download
// never asks the verify callback.
TYPED_TEST(FdTest, NoVerifyWithoutACompleteDownload)
{
    tu::write_file(this->srv().path("s.bin"), tu::random_bytes(5000));
    Verdict v;
    std::string tapped;
    this->watch(v, tapped);
    ASSERT_EQ(tftpc_size(this->url("s.bin").c_str(), &this->o, &this->r), 0);
    EXPECT_EQ(this->r.tsize, 5000u);
    EXPECT_EQ(tftpc_get(this->url("missing.bin").c_str(), this->local("m.bin").c_str(), &this->o, &this->r), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(v.calls, 0);
    EXPECT_EQ(tapped, "");
    EXPECT_TRUE(tu::list_dir(this->dir()).empty());
}

// Into a pipe and out of one, larger than a pipe holds, so that both
// directions wait for the other end: byte-identical both ways. The verify
// callback of a download in place sees fd -1 and the size, and its refusal
// still fails the call.
TYPED_TEST(FdTest, GetIntoAPipeAndPutFromAPipe)
{
    const std::string content = tu::random_bytes(300000 + 5, 22);
    tu::write_file(this->srv().path("down.bin"), content);
    for (int answer : {0, EBADMSG}) {
        SCOPED_TRACE(answer);
        Pipe p;
        std::string got;
        std::thread reader([&] { got = drain(p.rd); });
        Verdict v;
        v.answer = answer;
        std::string tapped;
        this->watch(v, tapped);
        int rc = tftpc_get_fd(this->url("down.bin").c_str(), p.wr, &this->o, &this->r);
        int err = errno;
        // Still the caller's: the call closed nothing.
        EXPECT_GE(fcntl(p.wr, F_GETFD), 0);
        close(p.wr);
        p.wr = -1;
        reader.join();
        EXPECT_TRUE(got == content) << "the pipe carried " << got.size() << " bytes";
        EXPECT_TRUE(tapped == content);
        EXPECT_EQ(v.calls, 1);
        EXPECT_EQ(v.fd, -1);
        EXPECT_EQ(v.size, content.size());
        EXPECT_EQ(rc, answer ? -1 : 0) << strerror(err);
        if (answer) {
            EXPECT_EQ(err, answer);
        }
        EXPECT_EQ(this->r.bytes, content.size());
    }

    this->o.verify = nullptr;
    this->o.on_data = nullptr;
    const std::string up = tu::random_bytes(300000 + 9, 23);
    tu::write_file(this->srv().path("up.bin"), ""); // in.tftpd writes only over an existing file
    Pipe p;
    std::thread writer([&] {
        size_t done = 0;
        while (done < up.size()) {
            ssize_t n = write(p.wr, up.data() + done, std::min<size_t>(7001, up.size() - done));
            if (n <= 0) break;
            done += (size_t)n;
        }
        close(p.wr);
    });
    int rc = tftpc_put_fd(p.rd, this->url("up.bin").c_str(), &this->o, &this->r);
    int err = errno;
    writer.join();
    p.wr = -1;
    ASSERT_EQ(rc, 0) << strerror(err);
    EXPECT_EQ(this->r.bytes, up.size());
    EXPECT_TRUE(tu::server_file_is(this->srv().path("up.bin"), up));
}

// A regular file as the descriptor: read and written from where it stands.
TYPED_TEST(FdTest, RegularFileDescriptorsFromTheirOffset)
{
    const std::string content = tu::random_bytes(10000, 24);
    tu::write_file(this->srv().path("f.bin"), content);
    int fd = open(this->local("out.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "head:", 5), 5);
    ASSERT_EQ(tftpc_get_fd(this->url("f.bin").c_str(), fd, &this->o, &this->r), 0) << strerror(errno);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)(5 + content.size()));
    EXPECT_TRUE(tu::read_file(this->local("out.bin")) == "head:" + content);

    tu::write_file(this->srv().path("tail.bin"), "");
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    ASSERT_EQ(tftpc_put_fd(fd, this->url("tail.bin").c_str(), &this->o, &this->r), 0) << strerror(errno);
    EXPECT_TRUE(tu::server_file_is(this->srv().path("tail.bin"), content));
    close(fd);
}

// Descriptors that cannot serve are refused before any request; an idle
// pipe ends with the cancel.
TYPED_TEST(FdTest, UnfitDescriptorsAndCancelWhileWaiting)
{
    tu::write_file(this->srv().path("x.bin"), "x");
    Pipe p;
    struct Case {
        bool get;
        int fd;
        int err;
    };
    const int dfd = open(this->dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::vector<Case> cases = {
        {true, -1, EBADF}, {true, p.rd, EBADF}, {false, p.wr, EBADF}, {false, dfd, EISDIR}, {false, 999, EBADF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fd);
        int rc = c.get ? tftpc_get_fd(this->url("x.bin").c_str(), c.fd, &this->o, &this->r)
                       : tftpc_put_fd(c.fd, this->url("x.bin").c_str(), &this->o, &this->r);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(this->r.error, c.err);
    }
    close(dfd);
    EXPECT_EQ(tu::read_file(this->srv().path("x.bin")), "x");

    // Nobody writes the pipe: the upload waits for its input until cancelled.
    tu::write_file(this->srv().path("idle.bin"), "");
    volatile int cancel = 0;
    this->o.cancel = &cancel;
    std::atomic<bool> done{false};
    std::thread stop([&] {
        while (!done) {
            usleep(50000);
            cancel = 1;
        }
    });
    int rc = tftpc_put_fd(p.rd, this->url("idle.bin").c_str(), &this->o, &this->r);
    int err = errno;
    done = true;
    stop.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECANCELED);
}

} // namespace

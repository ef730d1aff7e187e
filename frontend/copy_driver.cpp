// The copy driver: one copy between a "tftp://" URL and a local name, and
// the placement of a download next to its destination. A download is staged
// in a temporary file in the destination's directory and moved over the
// destination by one rename only once it is complete, so an existing file
// keeps its old content until then. A destination that is a device, FIFO
// or descriptor link is written in place by the engine and never replaced.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/diag.h"
#include "engine/trans.h"
#include "frontend/frontend.h"
#include "frontend/verify.h"

namespace {

constexpr char kTempPrefix[] = "_temp_";
constexpr char kTempSuffix[] = "__";

// Length of a record's name field, or -1 when it holds no NUL.
int field_len(const char *field)
{
    size_t n = strnlen(field, TFTPC_NAME_SIZE);
    return n < TFTPC_NAME_SIZE ? (int)n : -1;
}

} // namespace

extern "C" void tftp_tran_init(tftp_tran_t *req, int vrf_index, int timeout, int retry, uint32_t *file_size,
                               uint8_t pretest)
{
    if (!req) return;
    memset(req, 0, sizeof *req);
    req->vrf_index = vrf_index;
    req->timeout = timeout;
    req->retry = retry;
    req->file_size = file_size;
    req->pretest = pretest;
}

extern "C" int tftp_send_file_to(tftp_tran_t *req, uint32_t *len)
{
    return tftp_trans(req, 0, len, 1, "octet");
}

extern "C" int tftp_receive_file_from(tftp_tran_t *req, uint32_t *len, int direction)
{
    return tftp_trans(req, 0, len, direction, "octet");
}

extern "C" int tftp_print_cli(struct sockaddr_storage server, const char *remote)
{
    if (!tftp_log_on()) return 0;
    if (!remote) remote = "";
    if (server.ss_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&server)->sin_addr, text, sizeof text))
            TFTP_LOG("Accessing tftp://%s/%s...\n", text, remote);
    } else {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&server)->sin6_addr, text, sizeof text))
            TFTP_LOG("Accessing tftp://[%s]/%s...\n", text, remote);
    }
    return 0;
}

extern "C" int tftp_get_absolute_patch_file(tftp_tran_t *req, const char *cwd)
{
    if (!req || !cwd) return -1;
    int dlen = field_len(req->dst_file);
    if (dlen <= 0) return -1;
    if (req->dst_file[0] == '/') return 0;

    char abs[TFTPC_NAME_SIZE];
    int n = strcmp(cwd, "/") == 0 ? snprintf(abs, sizeof abs, "/%s", req->dst_file)
                                  : snprintf(abs, sizeof abs, "%s/%s", cwd, req->dst_file);
    if (n < 0 || n > TFTPC_NAME_MAX) {
        TFTP_LOG("the length of absolute dest file is longer than %d\n", TFTPC_NAME_MAX);
        return -1;
    }
    memcpy(req->dst_file, abs, (size_t)n + 1);
    return 0;
}

extern "C" int tftp_get_temp_patch_file(tftp_tran_t *req)
{
    if (!req) return -1;
    int dlen = field_len(req->dst_file);
    if (dlen <= 0) return -1;

    const char *slash = static_cast<const char *>(memrchr(req->dst_file, '/', (size_t)dlen));
    int dir_len = slash ? (int)(slash - req->dst_file) + 1 : 0;
    const char *base = req->dst_file + dir_len;
    memmove(req->base_name, base, (size_t)(dlen - dir_len) + 1);

    // Built in full, then cut to 128 characters like every name of the record.
    char temp[TFTPC_NAME_SIZE + sizeof kTempPrefix + sizeof kTempSuffix];
    snprintf(temp, sizeof temp, "%.*s%s%s%s", dir_len, req->dst_file, kTempPrefix, req->base_name, kTempSuffix);
    size_t n = strnlen(temp, TFTPC_NAME_MAX);
    memcpy(req->temp_file, temp, n);
    req->temp_file[n] = '\0';
    TFTP_LOG("temp_patch_file = %s\n", req->temp_file);
    return 0;
}

extern "C" int tftp_copy_from_tftp_to_other(tftp_tran_t *req)
{
    if (!req) return -1;
    tftp_settings set;
    tftp_settings_from_config(&set);
    return tftp_fetch_placed(req, &set);
}

int tftp_fetch_placed(tftp_tran_t *req, tftp_settings *set)
{
    // A record filled by hand may hold names without their NUL.
    if (field_len(req->src_file) < 0 || field_len(req->dst_file) < 0) {
        errno = EINVAL;
        return -1;
    }
    tftp_print_cli(req->server_addr, req->src_file);
    // A quiet per-call transfer leaves the console alone altogether.
    if (!tftp_gates_per_call() || tftp_cli_on()) cli_flush();

    uint32_t len = 0;
    char cwd[TFTPC_NAME_MAX];
    int saved = errno; // a directory that does not fit only means "no directory"
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    errno = saved;

    if (cwd[0] != '\0' && tftp_get_absolute_patch_file(req, cwd) != 0) {
        TFTP_LOG("tftp get absolute patch file fail\n");
        return -1;
    }
    if (tftp_get_temp_patch_file(req) != 0) {
        TFTP_LOG("tftp get temp patch file fail\n");
        return -1;
    }
    // Cut to 128 characters, the staging name of a long destination can
    // come out as the destination itself; the engine would then write the
    // destination in place and remove it on failure.
    if (strcmp(req->temp_file, req->dst_file) == 0) {
        TFTP_LOG("temp file (%s) would overwrite the destination\n", req->temp_file);
        TFTP_LOG("tftp get temp patch file fail\n");
        errno = ENAMETOOLONG;
        return -1;
    }

    // The staging file stays locked by this copy until it has been moved or
    // removed, so that no other transfer takes its name meanwhile.
    tftp_stage stage;
    if (tftp_run(req, set, &len, 2, "octet", &stage) != 0) {
        tftp_errno_keep keep;
        TFTP_LOG("tftp receive file fail\n");
        return -1;
    }
    if (req->pretest) {
        tftp_stage_remove(stage.file.fd, req->temp_file);
        return 0;
    }
    // The caller's verdict on the complete data, before it replaces anything.
    if (int e = tftp_verify_download(set, stage.direct ? -1 : stage.reader.fd, set->out ? set->out->bytes : len)) {
        if (!stage.direct) tftp_stage_remove(stage.file.fd, req->temp_file);
        TFTP_LOG("tftp receive file fail\n");
        errno = e;
        return -1;
    }
    TFTP_LOG("Transmission finished, file length %d bytes.\n", (int)len);
    if (!stage.direct) {
        // Only the file this download wrote may replace the destination.
        if (!tftp_stage_is_named(stage.file.fd, req->temp_file)) {
            TFTP_LOG_KEEP("staging file %s is not this download's any more\n", req->temp_file);
            TFTP_LOG_KEEP("rename (%s) to (%s) fail\n", req->temp_file, req->dst_file);
            return -1;
        }
        if (rename(req->temp_file, req->dst_file) != 0) {
            tftp_stage_remove(stage.file.fd, req->temp_file); // keeps the rename's reason
            TFTP_LOG_KEEP("rename (%s) to (%s) fail\n", req->temp_file, req->dst_file);
            return -1;
        }
    }
    TFTP_LOG("Download file [%s] to file system is OK.\n", req->src_file);
    return 0;
}

int tftp_follow_dst_link(char *dst)
{
    if (tftp_written_in_place(dst)) return 0;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s", dst);
    int hops = 0;
    for (struct stat ls; lstat(path, &ls) == 0 && S_ISLNK(ls.st_mode); hops++) {
        if (hops == 40) {
            errno = ELOOP;
            return -1;
        }
        const char *slash = strrchr(path, '/');
        const size_t dir_len = slash ? (size_t)(slash - path) + 1 : 0;
        // As the kernel's protected_symlinks: in a sticky directory that
        // anyone can write, only the directory owner's links and one's own
        // are followed.
        char dir[PATH_MAX];
        if (dir_len) snprintf(dir, sizeof dir, "%.*s", (int)dir_len, path);
        else snprintf(dir, sizeof dir, ".");
        struct stat ds;
        if (stat(dir, &ds) != 0) return -1;
        if ((ds.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && ls.st_uid != geteuid() &&
            ls.st_uid != ds.st_uid) {
            TFTP_LOG_KEEP("%s is another user's link in the sticky directory %s, not followed\n", path, dir);
            errno = EACCES;
            return -1;
        }
        char target[PATH_MAX];
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n < 0) return -1;
        target[n] = '\0';
        char next[PATH_MAX];
        int len = target[0] == '/' ? snprintf(next, sizeof next, "%s", target)
                                   : snprintf(next, sizeof next, "%.*s%s", (int)dir_len, path, target);
        if (len < 0 || (size_t)len >= sizeof next) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(path, next, (size_t)len + 1);
    }
    if (hops == 0) return 0;
    struct stat st;
    if (lstat(path, &st) != 0) {
        TFTP_LOG_KEEP("%s is a link to %s, which does not exist\n", dst, path);
        return -1;
    }
    if (strlen(path) > TFTPC_NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    TFTP_LOG("%s is a link: writing %s\n", dst, path);
    memcpy(dst, path, strlen(path) + 1);
    return 0;
}

int tftp_fetch_to_fd(tftp_tran_t *req, tftp_settings *set)
{
    tftp_print_cli(req->server_addr, req->src_file);
    uint32_t len = 0;
    if (tftp_run(req, set, &len, 2, "octet", nullptr) != 0) {
        tftp_errno_keep keep;
        TFTP_LOG("tftp receive file fail\n");
        return -1;
    }
    if (int e = tftp_verify_download(set, -1, set->out ? set->out->bytes : len)) {
        errno = e;
        return -1;
    }
    TFTP_LOG("Transmission finished, file length %d bytes.\n", (int)len);
    return 0;
}

int tftp_copy(char *dst, char *src, tftp_tran_t *req)
{
    if (!dst || !src) return -1;
    delSpace(dst);
    delSpace(src);
    if (dst[0] == '\0' && src[0] == '\0') {
        TFTP_LOG("error:after tftp no URL\n");
        return -1;
    }
    if (tftp_get_tran_infor(dst, src, req) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (req->operation == 1) {
        uint32_t len = 0;
        if (tftp_send_file_to(req, &len) != 0) {
            tftp_errno_keep keep;
            TFTP_LOG("tftp send file fail\n");
            return -1;
        }
        TFTP_LOG("Transmission finished, file length %d bytes.\n", (int)len);
        return 0;
    }
    return tftp_copy_from_tftp_to_other(req) < 0 ? -1 : 0;
}

// Virtual files: a remote file as the descriptor of a local temporary file,
// downloaded at a read open and uploaded at the close of a write open.
#include "api/vfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "api/checks.h"
#include "config/diag.h"
#include "engine/mem.h"
#include "frontend/frontend.h"

extern "C" {
tftpc_list_t tftpc_vf_list = {&tftpc_vf_list, &tftpc_vf_list};
tftpc_home_getter_t __tftpc_get_dev_home[4] = {fs_get_rootfs_home, fs_get_sata_home, fs_get_usb_home,
                                                fs_get_tmp_home};
}
int32_t tftpc_vfi_num;
int32_t tftpc_vf_seq;

namespace {

constexpr size_t kTempNameSize = 128; // the temporary name is cut to 127 characters
constexpr int kNameTries = 100;        // names skipped before an open gives up

tftpc_vf_t *entry_of(tftpc_list_t *node) { return reinterpret_cast<tftpc_vf_t *>(node); }

void log_errno_if_known(int e)
{
    if (e == ECANCELED || e == ENOENT || e == EINVAL || e == ENOSPC) TFTP_LOG("errno = %d\n", e);
}

// The upload at close would parse the URL only once the caller's data has
// been written: a write file's URL is parsed now, as the close will.
bool upload_url_ok(const char *path)
{
    char url[TFTPC_NAME_SIZE], local[TFTPC_NAME_SIZE] = "tftpc";
    tftpc_copy_name(url, path);
    tftp_tran_t req;
    tftp_tran_init(&req, -1, TFTPC_SHORT_TIMEOUT, TFTPC_SHORT_RETRY, nullptr, 0);
    tftp_errno_keep keep;
    return tftp_get_tran_infor(url, local, &req) == 0 && req.operation == 1;
}

// The path must name a file after its last "/".
bool tftpc_vfs_trans_vfile(const char *path, int flags)
{
    const char *slash = strrchr(path, '/');
    if (!slash || slash[1] == '\0' || ((flags & O_WRONLY) && !upload_url_ok(path))) {
        TFTP_LOG("[tftpc_vfs_trans_vfile]file name error\n");
        return false;
    }
    return true;
}

// Name of a new temporary file in the storage home with the most free
// space; ties go to the home listed first.
bool tftpc_get_temp_path(char (&out)[kTempNameSize])
{
    tftp_errno_keep keep; // a missing home or an existing directory is no failure
    const int pid = (int)getpid();
    char homes[4][TFTPC_NAME_SIZE];
    int results[4];
    for (int i = 0; i < 4; i++) {
        memset(homes[i], 0, sizeof homes[i]);
        results[i] = __tftpc_get_dev_home[i] ? __tftpc_get_dev_home[i](homes[i], TFTPC_NAME_SIZE) : -1;
        homes[i][TFTPC_NAME_MAX] = '\0';
    }
    int best = 0;
    uint64_t best_free = 0;
    for (int i = 0; i < 4; i++) {
        uint64_t avail = 0;
        struct statfs st;
        if (results[i] != -1 && statfs(homes[i], &st) == 0) avail = (uint64_t)st.f_bavail * (uint64_t)st.f_bsize;
        if (avail > best_free) {
            best_free = avail;
            best = i;
        }
    }

    char dir[TFTPC_NAME_SIZE] = {};
    tftpc_copy_name(dir, homes[best]);
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        int e = errno;
        TFTP_LOG("Failed to create directory %s, errno=%d, %s.\n", dir, e, strerror(e));
        TFTP_LOG("get temp file path fail\n");
        return false;
    }
    size_t n = strlen(dir);
    if (n == 0 || dir[n - 1] != '/') {
        if (n >= TFTPC_NAME_MAX) {
            TFTP_LOG("path_len is not enough.\n");
            TFTP_LOG("get temp file path fail\n");
            return false;
        }
        dir[n] = '/';
        dir[n + 1] = '\0';
    }
    // The name is taken by creating the file: a name that exists (left by
    // a process that had the same id, or another's in a shared home) is
    // skipped, never removed or reused.
    for (int tries = 0; tries < kNameTries; tries++) {
        int seq = tftpc_vf_seq++;
        // Built in full, then cut to 127 characters like the name buffer holds.
        char full[TFTPC_NAME_SIZE + 64];
        snprintf(full, sizeof full, "%s%s%s%s%d%s%d", dir, "_", "tftpc", "_", pid, "_", seq);
        size_t len = strnlen(full, sizeof out - 1);
        memcpy(out, full, len);
        out[len] = '\0';
        int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != EEXIST) break;
    }
    int e = errno;
    TFTP_LOG("Failed to create file %s, errno=%d, %s.\n", out, e, strerror(e));
    TFTP_LOG("get temp file path fail\n");
    return false;
}

tftpc_vf_t *find_local(const char *local)
{
    for (tftpc_list_t *n = tftpc_vf_list.next; n != &tftpc_vf_list; n = n->next)
        if (strcmp(entry_of(n)->local_file, local) == 0) return entry_of(n);
    return nullptr;
}

tftpc_vf_t *find_fd(int fd)
{
    for (tftpc_list_t *n = tftpc_vf_list.next; n != &tftpc_vf_list; n = n->next)
        if (entry_of(n)->fd == fd) return entry_of(n);
    return nullptr;
}

tftpc_vf_t *tftpc_vfi_create_vf(const char *path, const char *local, int flags, int vrf_index)
{
    if (tftpc_vfi_num >= TFTPC_VFI_MAX) {
        TFTP_LOG("[tftpc_vfi_create_vf]reach max vfi num\n");
        return nullptr;
    }
    auto *vf = static_cast<tftpc_vf_t *>(tftp_mem_alloc(sizeof(tftpc_vf_t)));
    if (!vf) {
        tftp_errno_keep keep;
        TFTP_LOG("[tftpc_vfs_create_vf]no memory\n");
        return nullptr;
    }
    tftpc_vfi_num++;
    vf->list.next = tftpc_vf_list.next;
    vf->list.prev = &tftpc_vf_list;
    tftpc_vf_list.next->prev = &vf->list;
    tftpc_vf_list.next = &vf->list;
    vf->fd = -1;
    vf->flags = flags;
    vf->vrf_index = vrf_index;
    tftpc_copy_name(vf->file, path);
    tftpc_copy_name(vf->local_file, local);
    return vf;
}

// Opens the entry's temporary file, which the open created empty and
// private (0600): a write file as it is, a read file once the download's
// rename has put the content in its place. Its home may be shared with other
// programs, so it is never opened through a planted link.
int open_local(const tftpc_vf_t *vf)
{
    return open(vf->local_file, (vf->flags & ~O_EXCL) | O_NOFOLLOW | O_CLOEXEC);
}

// An entry that fails before its descriptor is handed out takes its
// temporary file with it.
void drop_vf(tftpc_vf_t *vf)
{
    tftp_errno_keep keep;
    unlink(vf->local_file);
    tftpc_vfi_destroy_vf(vf);
}

int tftpc_vf_open(tftpc_vf_t *vf, int timeout, int retry)
{
    if (vf->flags == O_RDONLY) {
        if (!tftpc_range_ok(timeout, retry)) {
            drop_vf(vf);
            return -1;
        }
        tftp_tran_t req;
        tftp_tran_init(&req, vf->vrf_index, timeout, retry, nullptr, 0);
        if (tftp_copy(vf->local_file, vf->file, &req) < 0) {
            tftp_errno_keep keep;
            TFTP_LOG("[tftpc_vf_open]: copy file(%s) to local(%s) error!\n", vf->file, vf->local_file);
            log_errno_if_known(keep.e);
            drop_vf(vf);
            return -1;
        }
    }
    int fd = open_local(vf);
    if (fd < 0) {
        TFTP_LOG_KEEP("[tftpc_vf_open]: open temfile(%s) error!\n", vf->local_file);
        drop_vf(vf);
        return -1;
    }
    vf->fd = fd;
    TFTP_LOG("tftpc open %d success.\n", fd);
    return fd;
}

} // namespace

int tftpc_vfi_destroy_vf(tftpc_vf_t *vf)
{
    if (!vf) return -1;
    vf->list.next->prev = vf->list.prev;
    vf->list.prev->next = vf->list.next;
    vf->list.next = vf->list.prev = &vf->list;
    tftp_mem_free(vf);
    tftpc_vfi_num--;
    return 0;
}

int tftpc_vfs_open(const char *path, int flags, int oob, int timeout, int retry, int vrf_index)
{
    tftpc_reload_config();
    if (!tftpc_name_ok(path)) {
        TFTP_LOG("error: input argument is NULL or long than %d\n", TFTPC_NAME_MAX);
        errno = EINVAL;
        return -1;
    }
    if (flags != O_RDONLY && !(flags & O_WRONLY)) {
        TFTP_LOG("[tftpc_vfs_open] error input flags\n");
        errno = EINVAL;
        return -1;
    }
    TFTP_LOG("srcfile(%s), mode(%d)\n", path, flags);
    if (oob == 1) {
        vrf_index = lsm_vrf_name2index(TFTPC_MGMT_VRF_NAME);
        if (vrf_index == -1) {
            TFTP_LOG("Operation not supported or get MGMT vrf index fail\n");
            return -1;
        }
        TFTP_LOG("MGMT vrf is %d\n", vrf_index);
    }

    tftpc_vfs_lock();
    char local[kTempNameSize];
    if (!tftpc_vfs_trans_vfile(path, flags) || !tftpc_get_temp_path(local)) {
        tftpc_vfs_unlock();
        errno = EINVAL;
        return -1;
    }
    // From here the temporary file exists and every failure removes it.
    if (find_local(local)) {
        TFTP_LOG("[tftpc_vfs_open] %s exist\n", path);
        tftpc_vfs_unlock();
        tftp_errno_keep keep;
        unlink(local);
        return -1;
    }
    tftpc_vf_t *vf = tftpc_vfi_create_vf(path, local, flags, vrf_index);
    tftpc_vfs_unlock();
    if (!vf) {
        tftp_errno_keep keep;
        TFTP_LOG("[tftpc_vfs_create_vf] vfi create failed\n");
        unlink(local);
        return -1;
    }
    // The transfer runs outside the locked section.
    return tftpc_vf_open(vf, timeout, retry);
}

int tftpc_vf_close(tftpc_vf_t *vf)
{
    if (!vf) return 0;
    if (vf->fd == -1) return -1;
    close(vf->fd);
    vf->fd = -1;
    if (vf->flags & O_WRONLY) {
        // The upload uses the configuration the last open or copy loaded.
        tftp_tran_t req;
        tftp_tran_init(&req, vf->vrf_index, TFTPC_SHORT_TIMEOUT, TFTPC_SHORT_RETRY, nullptr, 0);
        if (tftp_copy(vf->file, vf->local_file, &req) < 0) {
            tftp_errno_keep keep;
            TFTP_LOG("[tftpc_vf_close]: copy local(%s) to file(%s) error!\n", vf->local_file, vf->file);
            unlink(vf->local_file);
            log_errno_if_known(keep.e);
            return -1;
        }
    }
    tftp_errno_keep keep;
    unlink(vf->local_file);
    return 0;
}

int tftpc_vfs_close(int fd)
{
    if (fd == -1) return -1;
    tftpc_vf_t *vf = find_fd(fd);
    if (!vf) return -1;
    int result = tftpc_vf_close(vf);
    tftp_errno_keep keep;
    tftpc_vfi_destroy_vf(vf);
    return result;
}

extern "C" {

void tftpc_vfs_lock(void) {}
void tftpc_vfs_unlock(void) {}

int tftpc_open(const char *path, int flags)
{
    return tftpc_vfs_open(path, flags, 0, TFTPC_SHORT_TIMEOUT, TFTPC_SHORT_RETRY, -1);
}

int tftpc_open_ext(const char *path, int flags, int timeout, int retry, int vrf_index)
{
    return tftpc_vfs_open(path, flags, 0, timeout, retry, vrf_index);
}

int oobtftpc_open(const char *path, int flags)
{
    return tftpc_vfs_open(path, flags, 1, TFTPC_SHORT_TIMEOUT, TFTPC_SHORT_RETRY, -1);
}

int oobtftpc_open_ext(const char *path, int flags, int timeout, int retry)
{
    return tftpc_vfs_open(path, flags, 1, timeout, retry, -1);
}

ssize_t tftpc_read(int fd, void *buf, size_t len) { return fd == -1 ? -1 : read(fd, buf, len); }
ssize_t tftpc_write(int fd, const void *buf, size_t len) { return fd == -1 ? -1 : write(fd, buf, len); }
int tftpc_close(int fd) { return tftpc_vfs_close(fd); }

ssize_t oobtftpc_read(int fd, void *buf, size_t len) { return tftpc_read(fd, buf, len); }
ssize_t oobtftpc_write(int fd, const void *buf, size_t len) { return tftpc_write(fd, buf, len); }
int oobtftpc_close(int fd) { return tftpc_vfs_close(fd); }

} // extern "C"

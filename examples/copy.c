/*
 * copy.c - the tftpc library in one small program: upload a file, ask its
 * size, download it back, and read it again through a virtual file.
 *
 *   copy HOST SCRATCH_DIR
 *
 * HOST is a TFTP server's numeric address (127.0.0.1); SCRATCH_DIR a
 * writable directory for the local files. The server port comes from the
 * configuration file under $TMPDIR (tftpc config set port=PORT).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <tftpc.h>

static int failed(const char *what)
{
    fprintf(stderr, "%s failed: %s\n", what, tftpc_strerror());
    return 1;
}

int main(int argc, char **argv)
{
    static const char text[] = "hello over TFTP\n";
    char url[TFTPC_NAME_SIZE], local[TFTPC_NAME_SIZE], back[TFTPC_NAME_SIZE], got[64];
    unsigned int size = 0;
    FILE *f;
    size_t n;
    ssize_t r;
    int fd;

    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST SCRATCH_DIR\n", argv[0]);
        return 2;
    }
    /* The headers this program was built with and the library it runs with. */
    printf("tftpc %s (headers %s)\n", tftpc_version(), TFTPC_VERSION_STRING);
    if (snprintf(url, sizeof url, "tftp://%s/example.txt", argv[1]) >= (int)sizeof url ||
        snprintf(local, sizeof local, "%s/example.txt", argv[2]) >= (int)sizeof local ||
        snprintf(back, sizeof back, "%s/example.back", argv[2]) >= (int)sizeof back) {
        fprintf(stderr, "names longer than %d characters\n", TFTPC_NAME_MAX);
        return 2;
    }
    tftpc_set_mode(0); /* no prompt or progress marks on the console */

    f = fopen(local, "w");
    if (!f || fputs(text, f) == EOF || fclose(f) != 0) {
        perror(local);
        return 1;
    }

    /* Upload: the URL is the destination. No VRF (-1), 1 s per reply, 30 retries. */
    if (tftpc_copy_without_cache_ext(local, url, -1, 1, 30) != 0) return failed("upload");
    printf("uploaded %s\n", url);

    /* Size pretest: the server's tsize, nothing stored. */
    if (tftpc_copy_without_cache_pretest(url, back, -1, 1, 30, &size) != 0) return failed("size");
    printf("size %u\n", size);

    /* Download: the URL is the source; back is replaced only when complete. */
    if (tftpc_copy_without_cache_ext(url, back, -1, 1, 30) != 0) return failed("download");
    f = fopen(back, "r");
    n = f ? fread(got, 1, sizeof got, f) : 0;
    if (f) fclose(f);
    if (n != strlen(text) || memcmp(got, text, n) != 0) {
        fprintf(stderr, "download: %s differs from what was uploaded\n", back);
        return 1;
    }
    printf("downloaded %s\n", back);

    /* Virtual file: downloaded at open, read like a local file. */
    fd = tftpc_open(url, O_RDONLY);
    if (fd < 0) return failed("open");
    r = tftpc_read(fd, got, sizeof got);
    if (tftpc_close(fd) != 0) return failed("close");
    if (r != (ssize_t)strlen(text) || memcmp(got, text, (size_t)r) != 0) {
        fprintf(stderr, "virtual file read %zd bytes, not the uploaded text\n", r);
        return 1;
    }
    printf("read %zd bytes through a virtual file\n", r);
    return size == strlen(text) ? 0 : (fprintf(stderr, "size %u, want %zu\n", size, strlen(text)), 1);
}

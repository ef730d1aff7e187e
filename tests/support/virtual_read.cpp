/*
 * Streams a URL through the virtual-file calls into memory, then checks content, cleanup and open
 * count.
 */
#include "virtual_read.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>

#include "api/vfs.h"
#include "test_host.h"
#include "util.h"

namespace tu {

void expect_virtual_read(const std::string &url, const std::string &content)
{
    std::string home = make_dir("home");
    // Slot 3 is the tmp home.
    th::host().homes[3] = home;
    int fd = tftpc_open(url.c_str(), O_RDONLY);
    // A failed ASSERT leaves this helper; the calling test carries on.
    ASSERT_GE(fd, 0) << tftpc_strerror();
    std::string got;
    char b[4096];
    ssize_t n;
    while ((n = tftpc_read(fd, b, sizeof b)) > 0) got.append(b, (size_t)n);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got == content);
    EXPECT_EQ(tftpc_close(fd), 0);
    EXPECT_TRUE(list_dir(home).empty());
    EXPECT_EQ(tftpc_vfi_num, 0);
}

} // namespace tu

/*
 * Implements the C services the library calls on top of one process-wide Host record. Log and
 * console calls append to it, while key, interface and directory calls answer from what the test
 * put there beforehand. The log helpers read the same record back. It lives on from test to test
 * without a lock, so what one test leaves stays until reset().
 */
#include "test_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tftpc_host.h"

namespace th {

Host &host()
{
    static Host h;
    return h;
}

// Assigns over the same object, so a reference from host() stays good, but iterators into its
// containers do not.
void reset() { host() = Host{}; }

std::vector<std::string> log_texts()
{
    std::vector<std::string> out;
    for (const auto &l : host().logs) out.push_back(l.text);
    return out;
}

bool logged(const std::string &text) { return log_index(text) >= 0; }

int log_count(const std::string &text)
{
    int n = 0;
    for (const auto &l : host().logs) n += l.text == text;
    return n;
}

int log_index(const std::string &text)
{
    const auto &logs = host().logs;
    for (size_t i = 0; i < logs.size(); i++)
        if (logs[i].text == text) return (int)i;
    return -1;
}

// Formats in two passes, the first only to measure. vsnprintf uses up its va_list, so that pass
// gets a copy. An empty result or a format error (negative n) gives "".
static std::string vformat(const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    std::string s(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0) vsnprintf(s.data(), (size_t)n + 1, fmt, ap);
    return s;
}

// An unset entry fails with -1; a path longer than size is cut but still returns 0.
static int home(int i, char *buf, int size)
{
    const auto &h = host().homes[(size_t)i];
    if (!h) return -1;
    snprintf(buf, (size_t)size, "%s", h->c_str());
    return 0;
}

} // namespace th

extern "C" {

int printk_syslog_ext(int level, const char *module, const char *tag, int flag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    th::host().logs.push_back({level, module ? module : "", tag ? tag : "", flag, th::vformat(fmt, ap)});
    va_end(ap);
    return 0;
}

int cli_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    th::host().console += th::vformat(fmt, ap);
    va_end(ap);
    return 0;
}

int cli_flush(void)
{
    th::host().flushes++;
    return 0;
}

int cli_getc_no_block(void)
{
    auto &h = th::host();
    // Polls that return a key count too: with two keys and interrupt_at 3, the third poll returns
    // 3. If a key is still queued at that poll, the key wins and the interrupt never comes, since
    // polls has then passed interrupt_at.
    h.polls++;
    if (!h.keys.empty()) {
        int k = h.keys.front();
        h.keys.pop_front();
        return k;
    }
    if (h.interrupt_at > 0 && h.polls == h.interrupt_at) return 3;
    return -1;
}

int lsm_vrf_name2index(const char *name)
{
    auto &v = th::host().vrfs;
    auto it = v.find(name ? name : "");
    return it == v.end() ? -1 : it->second;
}

uint32_t lsm_netif_get_first_ip_by_index(int ifindex)
{
    auto &m = th::host().ipv4;
    auto it = m.find(ifindex);
    return it == m.end() ? 0 : it->second;
}

int lsm_ipv6_get_first_addr(int ifindex, void *out)
{
    auto &m = th::host().ipv6;
    auto it = m.find(ifindex);
    if (it == m.end()) return 0;
    memcpy(out, it->second.data(), 16);
    return 1;
}

int fs_get_rootfs_home(char *buf, int size) { return th::home(0, buf, size); }
int fs_get_sata_home(char *buf, int size) { return th::home(1, buf, size); }
int fs_get_usb_home(char *buf, int size) { return th::home(2, buf, size); }
int fs_get_tmp_home(char *buf, int size) { return th::home(3, buf, size); }

} // extern "C"

// Local and remote file names: blank trimming and the 1..128-character check.
#include <netinet/in.h>
#include <string.h>

#include "config/diag.h"
#include "frontend/frontend.h"

// Trims blanks at both ends in place; only ' ' counts, so tabs and inner blanks stay.
extern "C" void delSpace(char *s)
{
    if (!s || !*s) return;
    size_t len = strlen(s);
    // Trailing blanks first, so the leading count below sees the final end.
    for (size_t i = len - 1; i > 0 && s[i] == ' '; i--) {
        s[i] = '\0';
        len = i;
    }
    size_t lead = 0;
    while (s[lead] == ' ') lead++;
    if (lead == 0) return;
    // The trailing loop stops before index 0, so an all-blank name arrives here as a single blank
    // and becomes empty.
    if (s[lead] == '\0') {
        s[0] = '\0';
        return;
    }
    // The + 1 moves the NUL too: "  ab " has len 4 and lead 2 by now, so 3 bytes move.
    memmove(s, s + lead, len - lead + 1);
}

extern "C" int tftpc_check_file_name(char *name)
{
    if (!name) {
        TFTP_LOG("Error:  filename input error!\n");
        cli_flush();
        return 0;
    }
    delSpace(name);
    if (name[0] == '\0') {
        TFTP_LOG("Error: File name can't be space.\n");
        cli_flush();
        return 0;
    }
    // Measured after trimming, so outer blanks don't count: 128 characters pass, 129 are refused.
    if (strnlen(name, TFTPC_NAME_SIZE) >= TFTPC_NAME_SIZE) {
        TFTP_LOG("Error: the file name is too long.\n");
        cli_flush();
        return 0;
    }
    return 1;
}

extern "C" int tftp_get_other_file(char *name, char *field)
{
    if (!field) return -1;
    // Only an already empty name stops here; a null or all-blank one is refused by
    // tftpc_check_file_name further on.
    if (name && name[0] == '\0') {
        TFTP_LOG("Error: File name can't be space.\n");
        cli_flush();
        return -1;
    }
    return tftp_store_file_name(name, field);
}

int tftp_store_file_name(char *name, char *field)
{
    if (!tftpc_check_file_name(name)) {
        TFTP_LOG("file name is illegal\n");
        return -1;
    }
    memcpy(field, name, strlen(name) + 1); // at most 128 characters and the NUL
    return 0;
}

extern "C" int tftpc_is_addr_empty(const struct sockaddr_storage *addr)
{
    if (!addr) return 1;
    if (addr->ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(addr);
        return in->sin_addr.s_addr == 0;
    }
    if (addr->ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        for (uint8_t b : in6->sin6_addr.s6_addr)
            if (b) return 0;
        return 1;
    }
    // Any other family, such as that of a zeroed record, counts as no address.
    return 1;
}

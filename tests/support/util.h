// Helpers shared by the tests: the per-process TMPDIR, the configuration
// file, files and descriptors, and the private dirty-ratio setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tftpc.h"

namespace tu {

// The per-process scratch directory; TMPDIR points at it.
const std::string &tmpdir();
// A fresh, empty directory under tmpdir().
std::string make_dir(const std::string &name);

// A configuration record with every field at "not set" (zero).
tftpc_cfg_t blank_config();
// Writes the 152-byte image at $TMPDIR/app/tftpc/tftpc_config.dat.
void write_config(const tftpc_cfg_t &cfg);
// Shorthand: options on/off, server port, block size, timeout.
void write_config(int port, bool options = true, int blksize = 0, int timeout = 0, bool stats = false,
                  bool log = true);
void remove_config();
std::string config_path();
std::string stat_path();

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool exists(const std::string &path);
// A server may write an upload's last block after its final ACK (atftpd
// closes the file then): waits up to 2 s for the file to hold want.
bool server_file_is(const std::string &path, const std::string &want);
std::string random_bytes(size_t n, uint32_t seed = 1);
// Removes a directory tree (nothing when path is empty).
void remove_tree(const std::string &path);
// Entries of dir (names only), sorted.
std::vector<std::string> list_dir(const std::string &dir);

// Open descriptors of this process.
int fd_count();

// True when this process runs in its own mount namespace with a plain file
// over /proc/sys/vm/dirty_ratio (root only); the real setting is never used.
bool private_dirty_ratio();
// Current content of the (private) dirty-ratio setting.
std::string dirty_ratio();
void set_dirty_ratio(const std::string &value);

// A UDP port on 127.0.0.1 (or ::1) that was free a moment ago.
int free_udp_port(bool v6 = false);

} // namespace tu

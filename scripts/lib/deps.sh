# Installs the build tools and the peers the tests and tools use, when missing.
install_deps() {
  local want=(cmake g++ make libgtest-dev tftpd-hpa tftp-hpa atftp busybox nftables iproute2
              valgrind clang libclang-rt-14-dev curl strace time hyperfine)
  # Packaging (pkg-config, manual pages, .deb) and the cross builds run under
  # user-mode emulation (GoogleTest's source is built for each target).
  want+=(pkgconf man-db groff-base dpkg-dev googletest qemu-user g++-aarch64-linux-gnu g++-mips-linux-gnu)
  local missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null || true
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # tftpd-hpa's package starts a system daemon on port 69; the tests start
  # their own servers on free ports, so that one is not needed.
  if command -v systemctl >/dev/null 2>&1; then systemctl stop tftpd-hpa 2>/dev/null || true; fi
  # The init script stops by process name, which would also end every test's
  # and benchmark's own in.tftpd: only call it while something serves port 69.
  if [ -x /etc/init.d/tftpd-hpa ] && ss -Hlun 'sport = :69' 2>/dev/null | grep -q .; then
    /etc/init.d/tftpd-hpa stop >/dev/null 2>&1 || true
  fi
}

# atftpd conflicts with tftpd-hpa as a package, so it is unpacked, not
# installed: its server binary lands at $ATFTPD.
ATFTPD=/opt/tftpc-peers/usr/sbin/atftpd
install_atftpd() {
  [ -x "$ATFTPD" ] && return 0
  local tmp; tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download atftpd >/dev/null 2>&1) || { rm -rf "$tmp"; return 1; }
  mkdir -p /opt/tftpc-peers && dpkg -x "$tmp"/atftpd_*.deb /opt/tftpc-peers
  rm -rf "$tmp"
  [ -x "$ATFTPD" ]
}

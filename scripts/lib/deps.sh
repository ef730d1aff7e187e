# Installs the build tools and the peers the tests and tools use, when missing.
install_deps() {
  local want=(cmake g++ make libgtest-dev tftpd-hpa tftp-hpa atftp busybox nftables iproute2
              valgrind clang libclang-rt-14-dev curl strace time hyperfine)
  # Packaging (pkg-config, manual pages, .deb) and the cross builds run under
  # user-mode emulation (GoogleTest's source is built for each target).
  want+=(pkgconf man-db groff-base dpkg-dev lintian googletest qemu-user g++-aarch64-linux-gnu g++-mips-linux-gnu)
  # The completion script runs on bash-completion's helpers, as installed.
  want+=(bash-completion)
  # dnsmasq's read-only TFTP server, a third peer; the -base package ships
  # the binary only, no service that would start.
  want+=(dnsmasq-base)
  # The tool's SHA-256 for verified downloads (the library needs only libc).
  want+=(nettle-dev)
  # g++'s ThreadSanitizer runtime, for the test of calls on two threads.
  want+=(libtsan2)
  # The delayed link between two namespaces (scripts/lib/netlab.sh): this
  # kernel has no netem.
  want+=(vde-switch vde-wirefilter iputils-ping)
  local missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null || true
    # tftpd-hpa's package would start a system daemon on port 69; the tests
    # start their own servers on free ports. Debian's policy-rc.d keeps the
    # package's daemon from starting while it is installed.
    local policy=/usr/sbin/policy-rc.d made_policy=0
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\n# Set by scripts/lib/deps.sh for one install: start no service.\nexit 101\n' |
        $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && made_policy=1
    fi
    local rc=0
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null || rc=$?
    [ "$made_policy" -eq 0 ] || $sudo rm -f "$policy"
    [ "$rc" -eq 0 ] || return "$rc"
  fi
  stop_packaged_tftpd
}

# A packaged daemon left running by an earlier install serves port 69: stop
# that one process by its PID. Never by name (the init script's way), which
# would also end every test's and benchmark's own in.tftpd.
stop_packaged_tftpd() {
  local pid
  for pid in $(ss -Hlunp 'sport = :69' 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = in.tftpd ] || continue
    kill "$pid" 2>/dev/null || true
  done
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

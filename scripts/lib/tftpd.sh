# Starts in.tftpd on 127.0.0.1 on a free port, serving a directory with
# uploads allowed; sets $tftpd_port. stop_tftpd ends it and the children it
# forks per transfer (its own session: one process group).
tftpd_pid=""
tftpd_port=""
tftpd_sudo=""; [ "$(id -u)" -eq 0 ] || tftpd_sudo=sudo
start_tftpd() { # root-dir
  local p
  for _ in $(seq 1 20); do
    # A free port: in.tftpd exits at once when its port is taken.
    p=$((20000 + RANDOM % 40000))
    $tftpd_sudo setsid /usr/sbin/in.tftpd -L -a "127.0.0.1:$p" -s "$1" -c -p -u "$(id -un)" </dev/null &
    tftpd_pid=$!
    sleep 0.3
    if kill -0 "$tftpd_pid" 2>/dev/null; then tftpd_port=$p; return 0; fi
    wait "$tftpd_pid" 2>/dev/null || true
    tftpd_pid=""
  done
  echo "in.tftpd did not start" >&2
  return 1
}
stop_tftpd() {
  [ -n "$tftpd_pid" ] || return 0
  local group=$tftpd_pid
  [ -z "$tftpd_sudo" ] || group=$(ps -o pid= --ppid "$tftpd_pid" | tr -d ' ' | head -n 1)
  $tftpd_sudo kill "$tftpd_pid" 2>/dev/null || true
  wait "$tftpd_pid" 2>/dev/null || true
  # Children still lingering after their last transfer ignore SIGTERM.
  [ -z "$group" ] || $tftpd_sudo kill -KILL -- "-$group" 2>/dev/null || true
  tftpd_pid=""
}

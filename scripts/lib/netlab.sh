#!/usr/bin/env bash
# A delayed (and optionally lossy) link between two network namespaces of
# their own, for the benchmark and the tests. Root only; the machine's own
# network is never touched: every device is made inside the lab's namespaces.
#
#   netlab.sh up NAME RTT_MS [JITTER_MS] [LINK OPTIONS]
#                                          make the lab NAME (replacing leftovers), print the measured RTT
#   netlab.sh loss NAME PERCENT [c|s]      drop PERCENT of UDP datagrams each way (0: none), or
#                                          only those to the client (c) or to the server (s)
#   netlab.sh rtt NAME [COUNT]             measure the round trip now (ping from client to server)
#   netlab.sh down NAME                    remove the lab and everything running in it (idempotent)
#   netlab.sh check                        exit 0 when a lab can be made here, else say why
#   netlab.sh run RTT_MS [--loss P] [--jitter MS] [LINK OPTIONS] -- CMD...
#                                          a lab of its own for CMD, removed when CMD ends
#
# Link options (wirefilter's, in both directions):
#   --dup P           duplicate P% of the frames
#   --reorder         let frames overtake each other (with a jitter: reordering)
#   --bandwidth B     carry at most B bytes/s, queueing the rest
#   --queue BYTES     the queue of --bandwidth holds BYTES; frames beyond it are dropped
#   --mtu BYTES       drop frames larger than BYTES
#
# Layout: namespaces NAME-c (client) and NAME-s (server), each with one tap
# device "lab0". A vde_switch hub in NAME-c holds the client's tap; a
# wirefilter in NAME-s joins the hub's socket to the server's tap and delays
# every frame by RTT/2, in both directions (with JITTER_MS, by RTT/2 plus or
# minus JITTER_MS/2, uniformly). The namespaces are named
# (/run/netns/NAME-c, /run/netns/NAME-s), so a command gets into one with
# `nsenter --net=/run/netns/NAME-c CMD` or `ip netns exec NAME-c CMD`.
#
#   client 192.0.2.1/24  2001:db8::1/64   (lab0 in NAME-c)
#   server 192.0.2.2/24  2001:db8::2/64   (lab0 in NAME-s)
#
# Neighbours are static, so no ARP or neighbour discovery crosses the delay.
# Loss is an nftables drop in the input hook of each namespace (a drop in the
# output hook would make sendto fail with EPERM instead of losing the
# datagram). `run` exports NETLAB_NAME, NETLAB_CLIENT_NS, NETLAB_SERVER_NS,
# NETLAB_CLIENT, NETLAB_SERVER, NETLAB_CLIENT6, NETLAB_SERVER6 and
# NETLAB_RTT_MS (the measured average) to CMD.
set -euo pipefail

NETLAB_CLIENT=192.0.2.1
NETLAB_SERVER=192.0.2.2
NETLAB_CLIENT6=2001:db8::1
NETLAB_SERVER6=2001:db8::2
mac_c=02:00:c0:00:02:01
mac_s=02:00:c0:00:02:02
state_root=/run/tftpc-netlab

die() { echo "netlab: $*" >&2; exit 1; }

check_name() {
  [[ $1 =~ ^[a-z0-9][a-z0-9-]{0,23}$ ]] || die "lab name '$1': 1-24 of a-z, 0-9 and -"
}

check_ms() { # value what
  [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "$2 '$1': not a number of milliseconds"
}

need_tools() {
  [ "$(id -u)" -eq 0 ] || die "needs root"
  local t
  for t in ip nsenter vde_switch wirefilter ping nft; do
    command -v "$t" >/dev/null || die "$t is missing (scripts/lib/deps.sh installs it)"
  done
}

# Stops every process left in the lab's namespaces, by its PID, then removes
# the namespaces and the state directory. Safe on a lab that never existed.
lab_down() {
  local name=$1 ns pid
  for ns in "$name-c" "$name-s"; do
    [ -e "/run/netns/$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  # The wirefilter's feeder (sh and sleep) lives in NAME-s too; its session
  # leader may still be on its way out.
  for ns in "$name-c" "$name-s"; do
    [ -e "/run/netns/$ns" ] || continue
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    ip netns del "$ns" 2>/dev/null || rm -f "/run/netns/$ns"
  done
  rm -rf "${state_root:?}/$name"
}

# Prints "min avg max" in ms of COUNT pings from the client to the server.
lab_rtt() {
  local name=$1 count=${2:-10} out
  out=$(nsenter --net="/run/netns/$name-c" ping -n -q -c "$count" -i 0.05 -W 2 "$NETLAB_SERVER" 2>&1) ||
    { echo "$out" >&2; die "no answer from the server across the link"; }
  # rtt min/avg/max/mdev = 10.123/10.456/10.789/0.111 ms
  echo "$out" | sed -n 's|^rtt [^=]*= \([0-9.]*\)/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2 \3|p'
}

# Sets $link_args to wirefilter's arguments for the link options in "$@";
# dies on anything else.
link_args=()
parse_link_opts() {
  link_args=()
  while [ $# -gt 0 ]; do
    case $1 in
      --dup) [ $# -ge 2 ] && check_pct "$2" dup && link_args+=(-D "$2") || die "--dup: a percentage"; shift 2 ;;
      --reorder) link_args+=(-N); shift ;;
      --bandwidth) [ $# -ge 2 ] && check_count "$2" bandwidth && link_args+=(-b "$2") || die "--bandwidth: bytes/s"; shift 2 ;;
      --queue) [ $# -ge 2 ] && check_count "$2" queue && link_args+=(-c "$2") || die "--queue: bytes"; shift 2 ;;
      --mtu) [ $# -ge 2 ] && check_count "$2" mtu && link_args+=(-m "$2") || die "--mtu: bytes"; shift 2 ;;
      *) die "unknown link option '$1'" ;;
    esac
  done
}

check_pct() { # value what
  [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v v="$1" 'BEGIN { exit !(v <= 100) }' ||
    die "$2 '$1': a percentage 0-100"
}

check_count() { # value what
  [[ $1 =~ ^[1-9][0-9]*$ ]] || die "$2 '$1': a positive whole number"
}

lab_up() { # NAME RTT JITTER [wirefilter args...]
  local name=$1 rtt=$2 jitter=${3:-0}
  shift $(( $# < 3 ? $# : 3 ))
  local extra=("$@")
  local dir="$state_root/$name" c="$name-c" s="$name-s"
  lab_down "$name"
  # A failure part-way leaves nothing behind.
  trap 'lab_down "$name"' EXIT
  mkdir -p "$dir"
  ip netns add "$c"
  ip netns add "$s"
  local ns mine peer mine6 peer6 peermac
  for ns in "$c" "$s"; do
    if [ "$ns" = "$c" ]; then
      mine=$NETLAB_CLIENT peer=$NETLAB_SERVER mine6=$NETLAB_CLIENT6 peer6=$NETLAB_SERVER6 peermac=$mac_s
      ip -n "$ns" tuntap add dev lab0 mode tap
      ip -n "$ns" link set lab0 address "$mac_c"
    else
      mine=$NETLAB_SERVER peer=$NETLAB_CLIENT mine6=$NETLAB_SERVER6 peer6=$NETLAB_CLIENT6 peermac=$mac_c
      ip -n "$ns" tuntap add dev lab0 mode tap
      ip -n "$ns" link set lab0 address "$mac_s"
    fi
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$mine/24" dev lab0
    ip -n "$ns" addr add "$mine6/64" dev lab0 nodad
    ip -n "$ns" link set lab0 up
    ip -n "$ns" neigh replace "$peer" lladdr "$peermac" dev lab0 nud permanent
    ip -n "$ns" neigh replace "$peer6" lladdr "$peermac" dev lab0 nud permanent
  done
  # Half the round trip each way (wirefilter's delay applies to both).
  local half
  half=$(awk -v r="$rtt" -v j="$jitter" 'BEGIN { d = r / 2; printf "%g", d; if (j > 0) printf "+%g", j / 2 }')
  nsenter --net="/run/netns/$c" vde_switch --daemon --hub --tap lab0 --sock "$dir/hub" \
    --pidfile "$dir/vde_switch.pid" </dev/null >"$dir/vde_switch.log" 2>&1
  for _ in $(seq 1 50); do [ -S "$dir/hub/ctl" ] && break; sleep 0.05; done
  [ -S "$dir/hub/ctl" ] || die "vde_switch did not start (see $dir/vde_switch.log)"
  # wirefilter reads commands from standard input and ends at its end: a
  # pipe from sleep keeps it open. Not through dpipe, which damages frames.
  nsenter --net="/run/netns/$s" setsid -f sh -c \
    "sleep infinity | exec wirefilter -v '$dir/hub:tap://lab0' -d '$half' ${extra[*]}" \
    </dev/null >"$dir/wirefilter.log" 2>&1
  local r=""
  for _ in $(seq 1 40); do
    r=$(lab_rtt "$name" 3 2>/dev/null) && [ -n "$r" ] && break
    r=""
    sleep 0.1
  done
  [ -n "$r" ] || die "the link does not carry packets (see $dir/*.log)"
  r=$(lab_rtt "$name" 20)
  echo "$rtt $jitter${extra[*]:+ ${extra[*]}}" >"$dir/config"
  trap - EXIT
  set -- $r
  echo "netlab: $name up: configured RTT $rtt ms$( [ "$jitter" = 0 ] || echo " (jitter $jitter ms)")${extra[*]:+ (wirefilter ${extra[*]})}, measured min $1 avg $2 max $3 ms"
}

lab_loss() { # NAME PERCENT [c|s]
  local name=$1 pct=$2 side=${3:-} ns
  [[ $pct =~ ^[0-9]+$ ]] && [ "$pct" -le 100 ] || die "loss '$pct': a percentage 0-100"
  case $side in ''|c|s) ;; *) die "loss side '$side': c (to the client) or s (to the server)" ;; esac
  for ns in "$name-c" "$name-s"; do
    [ -e "/run/netns/$ns" ] || die "no lab $name"
    ip netns exec "$ns" nft delete table inet netlab 2>/dev/null || true
    [ "$pct" -gt 0 ] || continue
    [ -z "$side" ] || [ "$ns" = "$name-$side" ] || continue
    local rule="meta l4proto udp numgen random mod 100 < $pct drop"
    [ "$pct" -lt 100 ] || rule="meta l4proto udp drop"
    ip netns exec "$ns" nft -f - <<EOF
table inet netlab {
  chain in {
    type filter hook input priority 0;
    $rule
  }
}
EOF
  done
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  up)
    [ $# -ge 2 ] || die "usage: netlab.sh up NAME RTT_MS [JITTER_MS] [LINK OPTIONS]"
    name=$1 rtt=$2 jitter=0
    shift 2
    if [ $# -gt 0 ] && [[ $1 != --* ]]; then jitter=$1; shift; fi
    check_name "$name"; check_ms "$rtt" RTT; check_ms "$jitter" jitter
    parse_link_opts "$@"
    need_tools
    lab_up "$name" "$rtt" "$jitter" "${link_args[@]}"
    ;;
  down)
    [ $# -eq 1 ] || die "usage: netlab.sh down NAME"
    check_name "$1"
    lab_down "$1"
    ;;
  loss)
    [ $# -ge 2 ] && [ $# -le 3 ] || die "usage: netlab.sh loss NAME PERCENT [c|s]"
    check_name "$1"
    lab_loss "$@"
    ;;
  check)
    need_tools
    ;;
  rtt)
    [ $# -ge 1 ] && [ $# -le 2 ] || die "usage: netlab.sh rtt NAME [COUNT]"
    check_name "$1"
    r=$(lab_rtt "$1" "${2:-10}")
    set -- $r
    echo "netlab: measured min $1 avg $2 max $3 ms"
    ;;
  run)
    [ $# -ge 1 ] || die "usage: netlab.sh run RTT_MS [--loss P] [--jitter MS] [LINK OPTIONS] -- CMD..."
    rtt=$1; shift; loss=0; jitter=0; link=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
      case $1 in
        --loss) loss=$2; shift 2 ;;
        --jitter) jitter=$2; shift 2 ;;
        --reorder) link+=("$1"); shift ;;
        --dup|--bandwidth|--queue|--mtu) [ $# -ge 2 ] || die "run: $1 needs a value"; link+=("$1" "$2"); shift 2 ;;
        *) die "run: unknown option $1" ;;
      esac
    done
    parse_link_opts "${link[@]}"
    [ "${1:-}" = "--" ] && [ $# -ge 2 ] || die "run: no command after --"
    shift
    check_ms "$rtt" RTT; check_ms "$jitter" jitter
    need_tools
    name="tftpc-lab-$$"
    trap 'lab_down "$name"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    out=$(lab_up "$name" "$rtt" "$jitter" "${link_args[@]}")
    trap 'lab_down "$name"' EXIT
    echo "$out" >&2
    lab_loss "$name" "$loss"
    avg=$(echo "$out" | sed -n 's/.* avg \([0-9.]*\) .*/\1/p')
    export NETLAB_NAME=$name NETLAB_CLIENT_NS=$name-c NETLAB_SERVER_NS=$name-s NETLAB_RTT_MS=$avg
    export NETLAB_CLIENT NETLAB_SERVER NETLAB_CLIENT6 NETLAB_SERVER6
    # In the background, so that a signal to this script is handled at once
    # and ends the command too.
    child=""
    trap '[ -z "$child" ] || kill -TERM "$child" 2>/dev/null || true; lab_down "$name"' EXIT
    rc=0
    "$@" &
    child=$!
    wait "$child" || rc=$?
    child=""
    exit "$rc"
    ;;
  *)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac

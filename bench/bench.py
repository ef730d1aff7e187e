#!/usr/bin/env python3
"""Side-by-side benchmark of tftpc against the peer TFTP clients.

Started by bench/run, which installs the tools, builds the project and, as
root, runs this script in a private mount namespace (--private-ns) so that a
scratch tmpfs and a plain file over /proc/sys/vm/dirty_ratio can be mounted
without touching the machine.

Every result is compared byte for byte with cmp; scratch directories and the
server are removed on every exit.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
PROBE_SIZE = 100000
RUN_TIMEOUT = 180  # seconds; a run that takes longer has hung
HOST = "127.0.0.1"  # 127.0.0.2 in a network namespace of its own (--private-net)
SHA256_CLIENT = "tftpc --sha256"  # the tool verifying each download's digest


# ---------------------------------------------------------------- clients

class Client:
    """One TFTP client: how it downloads and uploads at a block size."""

    def __init__(self, name, get, put, blksizes):
        self.name = name
        self._get = get
        self._put = put  # None: downloads only
        self.blksizes = blksizes

    def runs(self, cell):
        return cell[1] in self.blksizes and (cell[0] == "download" or self._put is not None)

    def argv(self, direction, blksize, port, local, remote):
        fn = self._get if direction == "download" else self._put
        return fn(blksize, port, local, remote)


def curl_get(bs, port, local, remote):
    opt = ["--tftp-no-options"] if bs == 512 else ["--tftp-blksize", str(bs)]
    return ["curl", "-s", "-S", *opt, "-o", local, f"tftp://{HOST}:{port}/{remote}"]


def curl_put(bs, port, local, remote):
    opt = ["--tftp-no-options"] if bs == 512 else ["--tftp-blksize", str(bs)]
    return ["curl", "-s", "-S", *opt, "-T", local, f"tftp://{HOST}:{port}/{remote}"]


def atftp_argv(flag):
    def argv(bs, port, local, remote):
        opt = [] if bs == 512 else ["--option", f"blksize {bs}"]
        return ["atftp", *opt, flag, "-l", local, "-r", remote, HOST, str(port)]
    return argv


def busybox_argv(flag):
    def argv(bs, port, local, remote):
        opt = [] if bs == 512 else ["-b", str(bs)]
        return ["busybox", "tftp", *opt, flag, "-l", local, "-r", remote, HOST, str(port)]
    return argv


def hpa_get(bs, port, local, remote):
    return ["tftp", "-m", "binary", HOST, str(port), "-c", "get", remote, local]


def hpa_put(bs, port, local, remote):
    return ["tftp", "-m", "binary", HOST, str(port), "-c", "put", local, remote]


class Tftpc(Client):
    """The project's tool; its block size and options come from its config."""

    def __init__(self, binary, home, name="tftpc", digests=None):
        # digests (remote name -> SHA-256 hex): downloads with --sha256 only.
        super().__init__(name, self._g, None if digests is not None else self._p, (512, 1408))
        self.binary = binary
        self.home = home
        self.digests = digests
        self.env = dict(os.environ, TMPDIR=home)
        if name not in ("tftpc", SHA256_CLIENT):
            # Another build: its own library, not the one the run path of the
            # measured build points at.
            self.env["LD_LIBRARY_PATH"] = os.path.dirname(os.path.abspath(binary))

    def _g(self, bs, port, local, remote):
        check = ["--sha256", self.digests[remote]] if self.digests is not None else []
        return [self.binary, "get", *check, f"tftp://{HOST}/{remote}", local]

    def _p(self, bs, port, local, remote):
        return [self.binary, "put", local, f"tftp://{HOST}/{remote}"]

    def configure(self, port, blksize):
        # 512 runs without options, like the peers' plain RFC 1350 runs.
        opts = "off" if blksize == 512 else "on"
        cmd = [self.binary, "config", "set", f"port={port}", f"blksize={blksize}",
               f"options={opts}"]
        r = subprocess.run(cmd, env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stdout}{r.stderr}")


PEERS = [
    Client("curl", curl_get, curl_put, (512, 1408)),
    Client("atftp", atftp_argv("-g"), atftp_argv("-p"), (512, 1408)),
    Client("busybox", busybox_argv("-g"), busybox_argv("-p"), (512, 1408)),
    Client("tftp-hpa", hpa_get, hpa_put, (512,)),
]


# ---------------------------------------------------------------- helpers

def log(msg):
    print(msg, flush=True)


def free_udp_port():
    # Within 1025..65534, which the tool's configuration accepts.
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((HOST, 0))
            port = s.getsockname()[1]
        if 1025 <= port <= 65534:
            return port


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_group(cmd, env=None, cwd=None, stderr=None, timeout=None, stdin=None, stdout=None):
    """Runs cmd in its own process group; the whole group goes on timeout or exit.
    stdin and stdout: open files, or None for /dev/null."""
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=stdin or subprocess.DEVNULL,
                         stdout=stdout or subprocess.DEVNULL, stderr=stderr,
                         start_new_session=True)
    # A blocking wait: Popen.wait(timeout) polls, in steps of up to 50 ms,
    # which would show in the wall times. A timer ends a hung run instead.
    timer = threading.Timer(timeout, kill_group, (p.pid,)) if timeout else None
    if timer:
        timer.start()
    try:
        return p.wait()
    finally:
        if timer:
            timer.cancel()
        if p.poll() is None:
            kill_group(p.pid)
            p.wait()
        else:
            kill_group(p.pid)  # what is left of the group (a client's children)


class Counters:
    """UDP datagrams each way, counted by nftables in the output hook of the
    namespaces where they are sent: what each side put on the wire, before
    any loss or duplication on the way, whatever the clients report.

    rules: {key: (netns path or None for the current one, nft match)}."""

    TABLE = "tftpc_bench"

    def __init__(self, rules):
        self.rules = rules
        self.by_ns = {}
        for key, (ns, match) in rules.items():
            self.by_ns.setdefault(ns, []).append((key, match))
        for ns, rs in self.by_ns.items():
            body = "\n".join(f'    {m} counter comment "{k}"' for k, m in rs)
            text = (f"table inet {self.TABLE} {{\n  chain out {{\n"
                    f"    type filter hook output priority 0;\n{body}\n  }}\n}}\n")
            self._nft(ns, ["-f", "-"], text)

    @staticmethod
    def _nft(ns, args, stdin=None):
        cmd = (["nsenter", f"--net={ns}"] if ns else []) + ["nft", *args]
        r = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
        return r.stdout

    def read(self):
        """{key: datagrams so far}."""
        out = {}
        for ns in self.by_ns:
            for item in json.loads(self._nft(ns, ["-j", "list", "table", "inet",
                                                  self.TABLE]))["nftables"]:
                rule = item.get("rule")
                if not rule or "comment" not in rule:
                    continue
                for e in rule["expr"]:
                    if "counter" in e:
                        out[rule["comment"]] = e["counter"]["packets"]
        return out

    def remove(self):
        for ns in self.by_ns:
            try:
                self._nft(ns, ["delete", "table", "inet", self.TABLE])
            except RuntimeError:
                pass  # the namespace is gone already


def loopback_counters(ns=None, server=None):
    """Counters for a client and a server on one loopback, the server at its
    own address (default: HOST) and the client at 127.0.0.1."""
    server = server or HOST
    return Counters({"c2s": (ns, f"ip daddr {server} meta l4proto udp"),
                     "s2c": (ns, f"ip saddr {server} meta l4proto udp")})


def same(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def fsync_file(path):
    """Seconds one fsync of path takes (the peers' like-for-like step)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        t0 = time.perf_counter()
        os.fsync(fd)
        return time.perf_counter() - t0
    finally:
        os.close(fd)


def parse_time_v(path):
    out = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().rpartition(": ")
            if k == "User time (seconds)":
                out["user"] = float(v)
            elif k == "System time (seconds)":
                out["sys"] = float(v)
            elif k == "Maximum resident set size (kbytes)":
                out["rss"] = int(v)
    return out


def parse_strace_c(path):
    """{syscall: calls} from an `strace -c` summary."""
    calls = {}
    with open(path) as f:
        for line in f:
            t = line.split()
            if len(t) < 5 or not re.match(r"^[\d.]+$", t[0]):
                continue
            if t[-1] == "total":
                continue
            calls[t[-1]] = int(t[3])
    return calls


def probe_server(port, name, timeout=5.0):
    """True once the server answers an RRQ for name with DATA 1."""
    deadline = time.monotonic() + timeout
    rrq = b"\0\1" + name.encode() + b"\0octet\0"
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(rrq, (HOST, port))
                data, peer = s.recvfrom(1024)
                if data[:4] == b"\0\3\0\1":
                    # End the server's transfer at once (ERROR code 0).
                    s.sendto(b"\0\5\0\0done\0", peer)
                    return True
            except OSError:
                time.sleep(0.1)
    return False


def fs_type(path):
    r = subprocess.run(["df", "--output=fstype", path], capture_output=True, text=True)
    lines = r.stdout.split()
    return lines[-1] if r.returncode == 0 and len(lines) >= 2 else "?"


def pick_ext4_dir(candidates):
    for d in candidates:
        if d and os.path.isdir(d) and os.access(d, os.W_OK) and fs_type(d) == "ext4":
            return d
    return None


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def mem_total():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return f"{int(line.split()[1]) // 1024} MiB"
    except OSError:
        pass
    return "?"


def first_line(cmd, words=None):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        text = (r.stdout or r.stderr).strip().splitlines()
        if not text:
            return "?"
        return " ".join(text[0].split()[:words]) if words else text[0].strip()
    except OSError:
        return "?"


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def commit_text():
    # The last commit that changed the tool: the benchmark's own files aside.
    r = subprocess.run(["git", "-C", os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "log", "-1", "--format=%h %cs", "--", ".",
                        ":!bench", ":!scripts/lib/netlab.sh"], capture_output=True, text=True)
    if r.returncode != 0 or not r.stdout.strip():
        return ""
    dirty = subprocess.run(["git", "-C", os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "status", "--porcelain", "--untracked-files=no",
                            "--", ".", ":!bench", ":!scripts/lib/netlab.sh"],
                           capture_output=True, text=True).stdout.strip()
    return f", tool at commit {r.stdout.strip()}" + (" with local changes" if dirty else "")


# ---------------------------------------------------------------- bench

class Bench:
    def __init__(self, args):
        self.args = args
        self.size = args.size_mib * MIB
        self.small = args.strace_mib * MIB
        self.mounts = []
        self.dirs = []
        self.server = None
        self.results = {}   # (cell, client) -> list of run dicts
        self.failures = {}  # (cell, client) -> count
        self.scalls = {}    # (cell, client) -> {syscall: calls}
        self.notes = []
        self.cell_bs = None
        self.digests = {}   # remote name -> SHA-256, for tftpc --sha256

    # ---- scratch, namespace, server

    def setup(self):
        a = self.args
        base = "/dev/shm" if not a.private_ns else "/tmp"
        self.scratch = tempfile.mkdtemp(prefix="tftpc-bench-", dir=base)
        self.dirs.append(self.scratch)
        if a.private_ns:
            # A private tmpfs: nothing of it outlives this namespace.
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=0755", "tmpfs",
                            self.scratch], check=True)
            self.mounts.append(self.scratch)
            # tftpc writes the dirty ratio during downloads: give it a plain
            # file in place of the machine's setting.
            self.ratio_file = os.path.join(self.scratch, "dirty_ratio")
            with open(self.ratio_file, "w") as f:
                f.write(self.machine_ratio + "\n")
            subprocess.run(["mount", "--bind", self.ratio_file, "/proc/sys/vm/dirty_ratio"],
                           check=True)
            self.mounts.append("/proc/sys/vm/dirty_ratio")
        if fs_type(self.scratch) != "tmpfs":
            raise RuntimeError(f"{self.scratch} is not on tmpfs")
        if a.private_net:
            # A network namespace of its own (bench/run's unshare -n): the
            # server at 127.0.0.2, so that nftables tells the two directions
            # apart. in.tftpd does not start with loopback alone: an address
            # on a veth device, left down, satisfies it.
            global HOST
            HOST = "127.0.0.2"
            for cmd in (["ip", "link", "set", "lo", "up"],
                        ["ip", "link", "add", "bench0", "type", "veth", "peer", "name", "bench1"],
                        ["ip", "addr", "add", "192.0.2.254/24", "dev", "bench0"]):
                subprocess.run(cmd, check=True)
            self.counters = loopback_counters()
        else:
            self.counters = None
            self.notes.append("Datagrams were not counted: that needs root (bench/run runs "
                              "the benchmark in a network namespace of its own then).")
        self.root = os.path.join(self.scratch, "root")
        self.local = os.path.join(self.scratch, "local")
        self.home = os.path.join(self.scratch, "home")
        for d in (self.root, self.local, self.home):
            os.mkdir(d)
        os.chmod(self.root, 0o777)  # the server runs as nobody and creates uploads
        self.src = {"big": os.path.join(self.root, "big.bin"),
                    "small": os.path.join(self.root, "small.bin"),
                    "probe": os.path.join(self.root, "probe.bin")}
        write_random(self.src["big"], self.size)
        write_random(self.src["small"], self.small)
        write_random(self.src["probe"], PROBE_SIZE)
        for p in self.src.values():
            with open(p, "rb") as f:
                self.digests[os.path.basename(p)] = hashlib.file_digest(f, "sha256").hexdigest()
        # Local copies for the uploads.
        self.up = {k: os.path.join(self.local, f"up-{k}.bin") for k in ("big", "small", "probe")}
        for k, p in self.up.items():
            shutil.copyfile(self.src[k], p)

        disk = pick_ext4_dir([a.disk_dir, "/var/tmp", "/tmp", os.path.expanduser("~"), "/work"])
        if disk:
            self.disk = tempfile.mkdtemp(prefix="tftpc-bench-", dir=disk)
            self.dirs.append(self.disk)
            self.disk_parent = disk
        else:
            self.disk = None
            self.notes.append("No writable ext4 directory was found: the disk cell was skipped.")

        self.start_server()

    def start_server(self):
        self.port = free_udp_port()
        self.server_argv = ["in.tftpd", "-L", "-a", f"{HOST}:{self.port}", "-s", self.root,
                            "-c", "-p", "-u", "nobody"]
        self.server = subprocess.Popen(self.server_argv, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        if not probe_server(self.port, "probe.bin"):
            raise RuntimeError("in.tftpd does not answer on the loopback port")

    def ensure_server(self):
        """Restarts the server (on a new port) if it has gone away."""
        rc = self.server.poll()
        if rc is None:
            return
        self.notes.append(f"in.tftpd exited with status {rc} at "
                          f"{datetime.datetime.now():%H:%M:%S}; it was restarted.")
        log(f"  in.tftpd exited with status {rc}: restarting it")
        self.start_server()
        if self.cell_bs is not None:
            self.configure(self.cell_bs)

    def cleanup(self):
        if getattr(self, "counters", None):
            self.counters.remove()
        if self.server:
            if self.server.poll() is None:
                self.server.terminate()
                try:
                    self.server.wait(5)
                except subprocess.TimeoutExpired:
                    pass
            try:
                # The server's transfer children, if any are left.
                os.killpg(self.server.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.server.wait()
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-l", m], stderr=subprocess.DEVNULL)
        for d in reversed(self.dirs):
            shutil.rmtree(d, ignore_errors=True)

    # ---- one run

    def paths(self, direction, where, client, kind):
        """(local, remote, file the result must equal, file to check)."""
        if direction == "download":
            base = self.disk if where == "ext4" else self.local
            local = os.path.join(base, f"{client.name}.out")
            return local, os.path.basename(self.src[kind]), self.src[kind], local
        remote = f"up-{client.name}.bin"
        return self.up[kind], remote, self.up[kind], os.path.join(self.root, remote)

    def run_once(self, cell, client, kind="big", wrap=None):
        direction, bs, where = cell
        local, remote, expect, result = self.paths(direction, where, client, kind)
        remove(result)
        argv = client.argv(direction, bs, self.port, local, remote)
        env = client.env if isinstance(client, Tftpc) else None
        tfile = os.path.join(self.scratch, "time.out")
        efile = os.path.join(self.scratch, "stderr.out")
        cmd = (wrap or ["/usr/bin/time", "-v", "-o", tfile]) + argv
        self.ensure_server()
        before = self.counters.read() if self.counters else None
        with open(efile, "w") as err:
            t0 = time.perf_counter()
            rc = run_group(cmd, env=env, cwd=self.local, stderr=err, timeout=RUN_TIMEOUT)
            wall = time.perf_counter() - t0
        run = {"wall": wall}
        if before is not None:
            after = self.counters.read()
            run.update({k: after[k] - before[k] for k in after})
        ok = rc == 0 and os.path.exists(result)
        if ok and where == "ext4":
            run["fsync"] = fsync_file(result)
        ok = ok and same(expect, result)
        if not ok:
            msg = read_text(efile)[-400:]
            log(f"  FAILED {client.name} {direction} {bs} {where}: rc={rc} {msg}")
            self.ensure_server()
        elif wrap is None:
            run.update(parse_time_v(tfile))
        remove(result)
        if where == "ext4":
            os.sync()  # the next run starts with no dirty pages of this one
        return run if ok else None

    # ---- phases

    def clients_for(self, cell):
        return [c for c in self.clients if c.runs(cell)]

    def configure(self, bs):
        self.cell_bs = bs
        for c in self.clients:
            if isinstance(c, Tftpc):
                c.configure(self.port, bs)

    def smoke(self):
        log("checking every client once with a 100 kB file")
        for cell in self.cells:
            self.configure(cell[1])
            for c in self.clients_for(cell):
                if self.run_once(cell, c, "probe") is None:
                    raise RuntimeError(f"{c.name} fails {cell}")

    def timed(self):
        reps = self.args.reps
        for cell in self.cells:
            direction, bs, where = cell
            clients = self.clients_for(cell)
            self.configure(bs)
            log(f"{direction} blksize {bs} on {where}: {reps} runs of {len(clients)} clients")
            for r in range(reps):
                order = clients[r % len(clients):] + clients[:r % len(clients)]
                for c in order:
                    key = (cell, c.name)
                    # A failed run is counted, not repeated.
                    run = self.run_once(cell, c)
                    if run:
                        self.results.setdefault(key, []).append(run)
                    else:
                        self.failures[key] = self.failures.get(key, 0) + 1
                line = "  run %d:" % (r + 1)
                for c in clients:
                    rs = self.results.get((cell, c.name), [])
                    line += f" {c.name} {rs[-1]['wall']:.2f}s" if rs else f" {c.name} -"
                log(line)

    def strace(self):
        log(f"counting system calls with strace -c -f on a {self.args.strace_mib} MiB file")
        sfile = os.path.join(self.scratch, "strace.out")
        for cell in self.cells:
            if cell[2] != "tmpfs":
                continue
            self.configure(cell[1])
            for c in self.clients_for(cell):
                # A large and a small file: the difference cancels start-up.
                counts = []
                for kind in ("small", "probe"):
                    remove(sfile)
                    wrap = ["strace", "-c", "-f", "-o", sfile, "--"]
                    if self.run_once(cell, c, kind, wrap=wrap) is None:
                        self.notes.append(f"strace run of {c.name} in {cell} failed.")
                        break
                    counts.append(parse_strace_c(sfile))
                else:
                    self.scalls[(cell, c.name)] = counts

    def go(self):
        a = self.args
        self.machine_ratio = read_text("/proc/sys/vm/dirty_ratio")
        self.started = datetime.datetime.now().astimezone()
        self.setup()
        self.clients = [] if a.sha256_only else list(PEERS)
        if a.tftpc:
            self.clients.insert(0, Tftpc(a.tftpc, self.home))
            self.clients.insert(1, Tftpc(a.tftpc, self.home, SHA256_CLIENT, self.digests))
            if a.tftpc_before:
                self.clients.insert(2, Tftpc(a.tftpc_before, self.home, "tftpc (before)"))
        elif a.sha256_only:
            raise RuntimeError("--sha256-only needs --tftpc")
        else:
            self.notes.append("tftpc was not measured (no binary given).")
        self.cells = [(d, bs, "tmpfs") for d in ("download", "upload") for bs in (512, 1408)]
        if self.disk:
            self.cells += [("download", bs, "ext4") for bs in a.disk_blksizes]
        if a.sha256_only:
            self.cells = [("download", 1408, "tmpfs")]
        self.smoke()
        t0 = time.perf_counter()
        self.timed()
        self.timed_secs = time.perf_counter() - t0
        t0 = time.perf_counter()
        if not a.sha256_only:
            self.strace()
        self.strace_secs = time.perf_counter() - t0
        if a.private_ns:
            self.ratio_after = read_text(self.ratio_file)
        self.finished = datetime.datetime.now().astimezone()
        report = Report(self).text()
        with open(a.out, "w") as f:
            f.write(report)
        log(f"wrote {a.out}")
        print(report)


# ---------------------------------------------------------------- report

def med(xs):
    return statistics.median(xs) if xs else float("nan")


def fmt_s(x):
    return f"{x:.3f}"


def blocks_of(size, bs):
    # The last block is short, or empty when size is a multiple of bs.
    return size // bs + 1


class Report:
    def __init__(self, b):
        self.b = b

    def stats(self, cell, name):
        rs = self.b.results.get((cell, name), [])
        if not rs:
            return None
        walls = [r["wall"] for r in rs]
        cpu = [r["user"] + r["sys"] for r in rs]
        s = {"n": len(rs), "med": med(walls), "min": min(walls), "max": max(walls),
             "cpu": med(cpu), "user": med([r["user"] for r in rs]),
             "sys": med([r["sys"] for r in rs]), "rss": max(r["rss"] for r in rs)}
        if all("c2s" in r for r in rs):
            n = blocks_of(self.b.size, cell[1])
            s["c2s"] = med([r["c2s"] / n for r in rs])
            s["s2c"] = med([r["s2c"] / n for r in rs])
        if "fsync" in rs[0]:
            tot = [r["wall"] + r["fsync"] for r in rs]
            s.update(fsync=med([r["fsync"] for r in rs]), tmed=med(tot), tmin=min(tot),
                     tmax=max(tot))
        return s

    def per_block(self, cell, name):
        """Calls per data block beyond start-up, and the largest of them."""
        counts = self.b.scalls.get((cell, name))
        if counts is None:
            return None, None
        big, small = counts
        n = blocks_of(self.b.small, cell[1]) - blocks_of(PROBE_SIZE, cell[1])
        diff = {k: v - small.get(k, 0) for k, v in big.items()}
        total = sum(diff.values()) / n
        top = sorted(diff.items(), key=lambda kv: -kv[1])[:7]
        return total, ", ".join(f"{k} {v / n:.2f}" for k, v in top if v / n >= 0.005)

    def runs_text(self, cell, name):
        """'runs, failed' of a client in a cell."""
        ok = len(self.b.results.get((cell, name), []))
        failed = self.b.failures.get((cell, name), 0)
        return f"{ok + failed} | {failed}"

    @staticmethod
    def dgrams(s):
        """Datagrams per block, client to server / server to client."""
        if not s or "c2s" not in s:
            return "-"
        return f"{s['c2s']:.3f} / {s['s2c']:.3f}"

    def cell_table(self, cell):
        b = self.b
        disk = cell[2] == "ext4"
        mib = b.size / MIB
        names = [c.name for c in b.clients_for(cell)]
        st = {n: self.stats(cell, n) for n in names}
        ref = st.get("tftpc")
        out = []
        if disk:
            out.append("| client | runs | failed | median s | min s | max s | fsync s "
                       "| median s with fsync | min-max with fsync | tftpc / client (with fsync) "
                       "| CPU s (user+sys) | CPU ms/MiB | peak RSS KiB "
                       "| datagrams/block c→s / s→c |")
            out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        else:
            out.append("| client | runs | failed | median s | min s | max s | tftpc / client "
                       "| CPU s (user+sys) | CPU ms/MiB | peak RSS KiB | syscalls/block "
                       "| datagrams/block c→s / s→c |")
            out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in names:
            s = st[n]
            runs = self.runs_text(cell, n)
            if s is None:
                out.append(f"| {n} | {runs} | all failed |" + " |" * (11 if disk else 9))
                continue
            cpu = f"{s['cpu']:.2f} ({s['user']:.2f}+{s['sys']:.2f})"
            cpumib = f"{1000 * s['cpu'] / mib:.1f}"
            if disk:
                if ref and n != "tftpc":
                    ratio = f"{ref['tmed'] / s['tmed']:.2f} ({ref['med'] / s['med']:.2f} without)"
                else:
                    ratio = "-"
                out.append(f"| {n} | {runs} | {fmt_s(s['med'])} | {fmt_s(s['min'])} "
                           f"| {fmt_s(s['max'])} | {s['fsync']:.3f} | {fmt_s(s['tmed'])} "
                           f"| {fmt_s(s['tmin'])}-{fmt_s(s['tmax'])} | {ratio} | {cpu} "
                           f"| {cpumib} | {s['rss']} | {self.dgrams(s)} |")
            else:
                ratio = f"{ref['med'] / s['med']:.2f}" if ref and n != "tftpc" else "-"
                pb, _ = self.per_block(cell, n)
                pbs = f"{pb:.2f}" if pb is not None else "-"
                out.append(f"| {n} | {runs} | {fmt_s(s['med'])} | {fmt_s(s['min'])} "
                           f"| {fmt_s(s['max'])} | {ratio} | {cpu} | {cpumib} | {s['rss']} "
                           f"| {pbs} | {self.dgrams(s)} |")
        return out

    def targets(self):
        """One line per tmpfs cell: is tftpc at or below the fastest peer, CPU, RSS."""
        b = self.b
        out = ["| cell | fastest peer | tftpc / fastest peer | lowest CPU/MiB | "
               "tftpc syscalls/block | tftpc RSS / smallest peer RSS "
               "| tftpc runs, failed | tftpc datagrams/block c→s / s→c |",
               "|---|---|---:|---|---:|---:|---:|---:|"]
        for cell in b.cells:
            names = [c.name for c in b.clients_for(cell)]
            st = {n: self.stats(cell, n) for n in names}
            peers = {n: s for n, s in st.items() if not n.startswith("tftpc") and s}
            t = st.get("tftpc")
            if not peers:
                continue
            key = "tmed" if cell[2] == "ext4" else "med"
            fast = min(peers, key=lambda n: peers[n][key])
            low = min((s for s in st.values() if s), key=lambda s: s["cpu"])
            low_name = [n for n, s in st.items() if s is low][0]
            small = min(s["rss"] for s in peers.values())
            pb, _ = self.per_block(cell, "tftpc")
            ratio = f"{t[key] / peers[fast][key]:.2f}" if t else "-"
            pbs = f"{pb:.2f}" if pb is not None else "-"
            rss = f"{t['rss'] / small:.2f}" if t else "-"
            out.append(
                f"| {cell[0]} {cell[1]} {cell[2]} | {fast} {fmt_s(peers[fast][key])} s "
                f"| {ratio} | {low_name} {1000 * low['cpu'] / (b.size / MIB):.1f} ms "
                f"| {pbs} | {rss} | {self.runs_text(cell, 'tftpc').replace(' |', ',')} "
                f"| {self.dgrams(t)} |")
        return out

    def sha256_table(self):
        """The same download with and without the digest check."""
        b = self.b
        mib = b.size / MIB
        # The digest is user time; sys time is the transfer's, and noise.
        out = ["| cell | tftpc median s | tftpc --sha256 median s | --sha256 / plain "
               "| user s plain / --sha256 | sys s plain / --sha256 | extra user CPU ms/MiB "
               "| peak RSS KiB plain / --sha256 |",
               "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for cell in b.cells:
            if cell[0] != "download":
                continue
            p, v = self.stats(cell, "tftpc"), self.stats(cell, SHA256_CLIENT)
            if not p or not v:
                continue
            out.append(f"| {cell[0]} {cell[1]} {cell[2]} | {fmt_s(p['med'])} | {fmt_s(v['med'])} "
                       f"| {v['med'] / p['med']:.3f} | {p['user']:.2f} / {v['user']:.2f} "
                       f"| {p['sys']:.2f} / {v['sys']:.2f} "
                       f"| {1000 * (v['user'] - p['user']) / mib:.2f} | {p['rss']} / {v['rss']} |")
        return out

    def syscall_table(self):
        b = self.b
        out = [f"| cell | client | calls, {b.small // MIB} MiB | calls, {PROBE_SIZE} B "
               "| per block | largest per block |",
               "|---|---|---:|---:|---:|---|"]
        for cell in b.cells:
            if cell[2] != "tmpfs":
                continue
            for c in b.clients_for(cell):
                counts = b.scalls.get((cell, c.name))
                if counts is None:
                    continue
                pb, top = self.per_block(cell, c.name)
                out.append(f"| {cell[0]} {cell[1]} | {c.name} | {sum(counts[0].values())} "
                           f"| {sum(counts[1].values())} | {pb:.3f} | {top} |")
        return out

    def text(self):
        b, a = self.b, self.b.args
        L = []
        L.append("# Benchmark results")
        L.append("")
        L.append(f"Generated by `{a.command}` on {b.started:%Y-%m-%d %H:%M %Z} "
                 f"(timed runs {b.timed_secs:.0f} s, strace runs {b.strace_secs:.0f} s)"
                 f"{commit_text()}.")
        L.append("")
        L.append("## Machine and set-up")
        L.append("")
        L.append(f"- CPU: {cpu_model()}, {os.cpu_count()} logical CPUs; memory {mem_total()}")
        L.append(f"- Kernel: {platform.system()} {platform.release()} ({platform.machine()})")
        L.append(f"- Server: `{' '.join(b.server_argv[:1] + ['-L', '-a', HOST + ':PORT', '-s', 'ROOT', '-c', '-p', '-u', 'nobody'])}` "
                 f"({first_line(['in.tftpd', '-V'])}), root on tmpfs")
        L.append(f"- Peers: {first_line(['curl', '--version'], 2)}; "
                 f"{first_line(['atftp', '--version'])}; "
                 f"{first_line(['busybox'], 2)}; {first_line(['tftp', '-V'])}")
        L.append(f"- Files: {b.size // MIB} MiB of random bytes for the timed runs, "
                 f"{b.small // MIB} MiB for the strace runs; local files on "
                 f"{'a private tmpfs mount' if a.private_ns else '/dev/shm (tmpfs)'}"
                 + (f"; the disk cell writes to {b.disk_parent} ({fs_type(b.disk_parent)})"
                    if b.disk else ""))
        if a.private_ns:
            L.append(f"- Dirty ratio: the machine's /proc/sys/vm/dirty_ratio was "
                     f"{b.machine_ratio} (dirty_background_ratio "
                     f"{read_text('/proc/sys/vm/dirty_background_ratio')}) and stayed in force "
                     "for every client, the disk cell included: the whole run is in a private "
                     "mount namespace with a plain file bind-mounted over the setting, so "
                     f"tftpc's writes of 40 and 20 went to that file (it held "
                     f"{b.ratio_after} at the end).")
        else:
            L.append(f"- Dirty ratio: not root, so tftpc could not change the machine's "
                     f"/proc/sys/vm/dirty_ratio ({b.machine_ratio}); that value was in force.")
        L.append("")
        L.append("## Method")
        L.append("")
        L.append(f"- Each cell runs every client {a.reps} times, alternating: run r starts "
                 "with the r-th client of the list. Every result is compared with `cmp`; "
                 "a failed run (an error, a hang past the time limit or a wrong result) is "
                 "counted, not repeated, and the times are the medians of the runs that "
                 "succeeded.")
        if b.counters:
            L.append("- Datagrams per block: UDP datagrams each side sent (nftables counters "
                     "in the output hook of the benchmark's own network namespace: client "
                     "127.0.0.1, server 127.0.0.2), divided by the file's DATA blocks; "
                     "medians of the runs that succeeded. The request, the option answer and "
                     "any resends are in the figures; 1.000 / 1.000 is one datagram per "
                     "block each way.")
        L.append("- Wall time is measured by the harness around `/usr/bin/time -v CLIENT`; "
                 "CPU time (median of user+sys) and peak RSS (largest \"Maximum resident set "
                 "size\") come from `/usr/bin/time -v`. CPU ms/MiB = CPU time / file size.")
        L.append("- Block size 512 runs without options (curl `--tftp-no-options`, atftp and "
                 "tftp-hpa plain, tftpc `options=off`; busybox always asks for `tsize`). "
                 "Block size 1408: curl `--tftp-blksize 1408`, atftp `--option \"blksize 1408\"`, "
                 "busybox `-b 1408`, tftpc `options=on blksize=1408`; tftp-hpa has no "
                 "block-size option.")
        L.append("- System calls per block: `strace -c -f` over whole runs on a "
                 f"{b.small // MIB} MiB and a {PROBE_SIZE}-byte file; the difference of the "
                 "call counts divided by the difference of the DATA block counts, so that "
                 "start-up and tear-down cancel out.")
        L.append("- Disk cell: tftpc forces its file to disk every 64 blocks and at the end. "
                 "Each client's file gets one fsync right after the run (timed by the "
                 "harness; a few ms for tftpc, whose data is already on disk), and the "
                 "\"with fsync\" figures add it to the run's wall time, for a like-for-like "
                 "comparison. The file system is synced between runs.")
        if a.pin is not None:
            L.append(f"- Pinned: the server and every client ran on CPU {a.pin} "
                     "(`--pin`), so a round trip costs the CPU work of both ends, without "
                     "cross-CPU wake-ups.")
        else:
            L.append("- Not pinned: the scheduler placed the server and the clients; on this "
                     "machine that adds cross-CPU wake-up latency and run-to-run spread "
                     "(`--pin CPU` puts everything on one CPU).")
        L.append("- tftpc / client < 1.00 means tftpc is faster.")
        L.append("")
        L.append("## Targets at a glance")
        L.append("")
        L += self.targets()
        for cell in b.cells:
            L.append("")
            L.append(f"## {cell[0].capitalize()}, block size {cell[1]}, "
                     f"{'disk (ext4)' if cell[2] == 'ext4' else 'tmpfs'}")
            L.append("")
            L += self.cell_table(cell)
        L.append("")
        L.append("## Cost of --sha256")
        L.append("")
        L += self.sha256_table()
        if b.scalls:
            L.append("")
            L.append(f"## System calls per data block ({b.small // MIB} MiB file)")
            L.append("")
            L += self.syscall_table()
        if b.notes:
            L.append("")
            L.append("## Notes")
            L.append("")
            L += [f"- {n}" for n in b.notes]
        L.append("")
        return "\n".join(L)


# ---------------------------------------------------------------- main

def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tftpc", help="path of the tftpc binary (omit: peers only)")
    p.add_argument("--tftpc-before", metavar="TFTPC",
                   help="an earlier build of the tool, measured beside as \"tftpc (before)\"")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--size-mib", type=int, default=64)
    p.add_argument("--strace-mib", type=int, default=8)
    p.add_argument("--disk-blksizes", default="1408",
                   help="block sizes of the ext4 download cell, comma-separated ('' for none)")
    p.add_argument("--disk-dir", help="an ext4 directory for the disk cell")
    p.add_argument("--private-ns", action="store_true",
                   help="running in a private mount namespace: mount a tmpfs and bind the "
                        "dirty ratio")
    p.add_argument("--private-net", action="store_true",
                   help="running in a network namespace of its own: count datagrams with "
                        "nftables (server at 127.0.0.2)")
    p.add_argument("--pin", type=int, metavar="CPU",
                   help="run the server and every client on this one CPU (steadier figures)")
    p.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "RESULTS.md"))
    p.add_argument("--command", default="bench/run")
    p.add_argument("--sha256-only", action="store_true",
                   help="only tftpc with and without --sha256, one download cell (1408, tmpfs)")
    a = p.parse_args()
    a.disk_blksizes = [int(x) for x in a.disk_blksizes.split(",") if x.strip()]
    if a.reps < 1:
        p.error("--reps must be at least 1")

    if a.pin is not None:
        # Inherited by the server, the clients and their helpers.
        os.sched_setaffinity(0, {a.pin})
    return run_to_end(Bench(a), "bench")


def run_to_end(runner, what):
    """runner.go(), with runner.cleanup() on every exit, a signal's
    included; 0, or 1 after a RuntimeError."""
    def stop(signum, frame):
        raise SystemExit(128 + signum)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)
    try:
        runner.go()
    except RuntimeError as e:
        log(f"{what}: {e}")
        return 1
    finally:
        runner.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())

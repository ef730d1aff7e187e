#!/usr/bin/env python3
"""Delayed, lossy and misbehaving links: tftpc beside the peer clients across two network namespaces.

Started by `bench/run --lab` (root only). scripts/lib/netlab.sh joins a client
and a server namespace through a delaying link; atftpd (the one server here
that answers windowsize) or in.tftpd serves a tmpfs root in the server
namespace, and every client downloads from it (or uploads to it) in the client
namespace, side by side in one run. RTT 0 runs over the server namespace's own
loopback. Loss is an nftables drop in each namespace's input hook; the link
can also duplicate, reorder, cap the rate behind a queue, or be cut for a
while.

Three sets of cells: the default one (`--lab`), large windows (`--big`) and
links that misbehave (`--faults`). Every cell counts the UDP datagrams each
side sends (nftables counters in the output hooks), counts its failed runs
instead of repeating them, and compares every result byte for byte; the lab,
the server and the scratch directory are removed on every exit.
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402  (its helpers: runs, files, counters, machine facts)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETLAB = os.path.join(REPO, "scripts", "lib", "netlab.sh")
ATFTPD = "/opt/tftpc-peers/usr/sbin/atftpd"
LAB = "tftpc-bench-lab"  # default name: an interrupted run's leftovers are replaced
SERVER = "192.0.2.2"
LOOPBACK_SERVER = "127.0.0.2"  # the loopback cells: the server's own address, counted apart
PORT = 6969              # the server namespace is ours: no other listener
BLKSIZE = 1408
MIB = B.MIB
KIB = 1024
SERVERS = {
    "atftpd": "atftpd 0.8, standalone (it answers windowsize)",
    "in.tftpd": "tftp-hpa's in.tftpd 5.2 (it ignores windowsize)",
}


# ---------------------------------------------------------------- clients

class LabClient:
    """One way to transfer: argv for (host, local, remote). stdio "out" sends
    the client's standard output to the local file, "in" feeds it the local
    file on standard input."""

    def __init__(self, name, window, argv, note="", blksize=BLKSIZE, stdio=None):
        self.name, self.window, self._argv, self.note = name, window, argv, note
        self.blksize = blksize
        self.stdio = stdio
        self.env = None
        self.tool = False  # tftpc: exit status 2 is a refused option

    def argv(self, host, local, remote):
        return self._argv(host, local, remote)


def atftp_note(window):
    return f'--option "windowsize {window}"' if window else f'--option "blksize {BLKSIZE}"'


def atftp(direction, window=None):
    flag = "-g" if direction == "download" else "-p"

    def argv(host, local, remote):
        opt = ["--option", f"blksize {BLKSIZE}"]
        if window:
            opt += ["--option", f"windowsize {window}"]
        return ["atftp", *opt, flag, "-l", local, "-r", remote, host, str(PORT)]
    return argv


def busybox(direction):
    flag = "-g" if direction == "download" else "-p"
    return lambda host, local, remote: ["busybox", "tftp", "-b", str(BLKSIZE), flag, "-l",
                                        local, "-r", remote, host, str(PORT)]


def curl(direction):
    def argv(host, local, remote):
        io = ["-o", local] if direction == "download" else ["-T", local]
        return ["curl", "-s", "-S", "--tftp-blksize", str(BLKSIZE), *io,
                f"tftp://{host}:{PORT}/{remote}"]
    return argv


def hpa(direction):
    def argv(host, local, remote):
        cmd = ["get", remote, local] if direction == "download" else ["put", local, remote]
        return ["tftp", "-m", "binary", host, str(PORT), "-c", *cmd]
    return argv


def atftp_peer(direction, window):
    name = f"atftp window {window}" if window else "atftp"
    return LabClient(name, window or 1, atftp(direction, window), note=atftp_note(window))


def all_peers(cell):
    """The peers of the default cells."""
    d = cell.direction
    ps = [atftp_peer(d, w) for w in ((16,) if cell.loss else (4, 16, 64))]
    ps += [LabClient("busybox", 1, busybox(d), note=f"-b {BLKSIZE}"),
           LabClient("curl", 1, curl(d), note=f"--tftp-blksize {BLKSIZE}"),
           atftp_peer(d, None),
           LabClient("tftp-hpa", 1, hpa(d), note="512-byte blocks: it has no block-size option",
                     blksize=512)]
    return ps


def atftp_peers(*windows):
    """Only atftp, lock-step (None) and at these windows."""
    return lambda cell: [atftp_peer(cell.direction, w) for w in windows]


class Variant:
    """A way to run tftpc. It is measured only when the tool accepts every
    option in `needs` (by default the options in flags); `fallback` is what
    to run instead when it does not (None: leave the variant out). A value the
    tool refuses when it runs (exit status 2, such as a window beyond its
    range) shows as "refused" with its message. command: get or put, or the
    virtual-file calls cat and write."""

    def __init__(self, name, window, flags, needs=None, fallback=None, command=None):
        self.name, self.window, self.flags, self.fallback = name, window, flags, fallback
        self.needs = needs if needs is not None else [f for f in flags if f.startswith("--")]
        self.command = command


FIXED = "tftpc lock-step, fixed timer"
ADAPTIVE = "tftpc lock-step, adaptive timer"


def lockstep_fixed():
    return Variant(FIXED, 1, ["--window", "1", "--fixed-timer"], fallback=[])


def lockstep_adaptive():
    return Variant(ADAPTIVE, 1, ["--window", "1"], needs=["--window", "--fixed-timer"])


def window(w, suffix=""):
    return Variant(f"tftpc window {w}{suffix}", w, ["--window", str(w)])


def virtual_file():
    """The virtual-file calls (cat for downloads, write for uploads): no options."""
    return Variant("tftpc cat / write", 1, [], command="virtual")


# The tftpc variants of each kind of cell, in one place.
RTT_VARIANTS = [lockstep_fixed(), lockstep_adaptive(), window(4), window(16), window(64)]
LOSS_VARIANTS = [lockstep_fixed(), lockstep_adaptive(), window(16, ", adaptive timer")]
REFERENCE = FIXED                # the RTT cells' ratios are to this one
LOSS_REFERENCE = "busybox"       # the loss cells' ratios are to this one; never stopped early
BIG_REFERENCE = "tftpc window 64"  # the large-window cells' ratios are to this one


class TftpcTool:
    def __init__(self, binary, home):
        self.binary = os.path.abspath(binary)  # the runs start in a scratch directory
        self.home = home
        self.env = dict(os.environ, TMPDIR=home)
        r = subprocess.run([self.binary, "--help"], env=self.env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        self.help = r.stdout + r.stderr

    def accepts(self, flag):
        return re.search(r"(^|[\s,])" + re.escape(flag) + r"\b", self.help, re.M) is not None

    def configure(self):
        cmd = [self.binary, "config", "set", f"port={PORT}", f"blksize={BLKSIZE}", "options=on"]
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} failed: {r.stdout}{r.stderr}")

    def clients(self, variants, direction, skipped):
        out = []
        for v in variants:
            if all(self.accepts(f) for f in v.needs):
                flags = v.flags
            elif v.fallback is not None:
                flags = v.fallback
            else:
                skipped.add(f"{v.name} (the tool has no {' / '.join(v.needs)})")
                continue
            stdio = None
            if v.command == "virtual":
                # Numeric host and the configured port; the data on stdin/stdout.
                stdio = "out" if direction == "download" else "in"

                def argv(host, local, remote, cmd="cat" if stdio == "out" else "write"):
                    return [self.binary, "-q", cmd, f"tftp://{host}/{remote}"]
                note = "tftpc cat URL >LOCAL" if stdio == "out" else "tftpc write URL <LOCAL"
            elif direction == "download":
                def argv(host, local, remote, flags=flags):
                    return [self.binary, "-q", *flags, "get", f"tftp://{host}/{remote}", local]
                note = " ".join(flags) or "no flags (today's tool)"
            else:
                def argv(host, local, remote, flags=flags):
                    return [self.binary, "-q", *flags, "put", local, f"tftp://{host}/{remote}"]
                note = " ".join(flags) or "no flags (today's tool)"
            c = LabClient(v.name, v.window, argv, note=note, stdio=stdio)
            c.env = self.env
            c.tool = True
            out.append(c)
        return out


# ---------------------------------------------------------------- cells

class Cell:
    """One link, one server, one direction, and the clients run across it.

    link: netlab.sh link options (duplication, reordering, rate and queue,
    MTU); loss_side: "c" or "s" to lose only the datagrams to that side;
    cut: (after s, for s) a cut of the link in every run; resends: report
    the runs in which the client sent more than a lock-step transfer needs."""

    def __init__(self, name, rtt, loss, size, reps, server="atftpd", default=True,
                 direction="download", group="lab", jitter=0, link=(), loss_side=None,
                 cut=None, variants=None, peers=all_peers, cap=None, resends=False, what=""):
        self.name, self.rtt, self.loss, self.size, self.reps = name, rtt, loss, size, reps
        self.server = server
        self.default = default  # in a run of its group without --cells
        self.direction, self.group, self.jitter = direction, group, jitter
        self.link, self.loss_side, self.cut = list(link), loss_side, cut
        self.variants = variants if variants is not None else (
            LOSS_VARIANTS if loss else RTT_VARIANTS)
        self.peers, self.cap, self.resends, self.what = peers, cap, resends, what
        # The steady cells' measure is "in N runs": --reps leaves them alone.
        self.fixed_reps = resends

    @property
    def loopback(self):
        # No delay and no link fault asked for: the plain loopback of the
        # server namespace, not the link (which costs two passes through
        # user space).
        return self.rtt == 0 and not self.link and not self.cut

    @property
    def upload(self):
        return self.direction == "upload"

    def title(self):
        where = "loopback (RTT 0)" if self.loopback else f"RTT {self.rtt} ms"
        if self.jitter:
            where += f" +- {self.jitter / 2:g} ms each way"
        if self.loss:
            side = {"c": " towards the client", "s": " towards the server"}.get(
                self.loss_side, " each way")
            where += f", {self.loss}% loss{side}"
        if self.what:
            where += f", {self.what}"
        size = f"{self.size // MIB} MiB" if self.size >= MIB else f"{self.size // KIB} KiB"
        way = "to" if self.upload else "from"
        return f"{where}, {self.direction} {size} {way} {self.server}"


def both(name, *args, **kw):
    """A download cell and an upload cell alike: NAME-get and NAME-put."""
    return [Cell(f"{name}-get", *args, direction="download", **kw),
            Cell(f"{name}-put", *args, direction="upload", **kw)]


CELLS = [
    Cell("rtt0", 0, 0, 8 * MIB, 3),
    Cell("rtt2", 2, 0, 8 * MIB, 3),
    Cell("rtt10", 10, 0, 8 * MIB, 3),
    Cell("rtt50", 50, 0, 8 * MIB, 2),
    Cell("loss0", 0, 5, 4 * MIB, 3),
    Cell("loss10", 10, 5, 4 * MIB, 3),
    # A server that resends only on its own clock (it ignores a repeated ACK).
    Cell("loss0-intftpd", 0, 5, 4 * MIB, 3, server="in.tftpd", default=False),
]

# Large windows over long links (--big). A window the tool refuses shows as
# "refused" until its range grows; tftpc window 64 and atftp's client are
# measured beside.
BIG = dict(group="big", peers=atftp_peers(64, 1024))
CELLS += both("big10", 10, 0, 100 * MIB, 2, variants=[window(64), window(1024)], **BIG)
CELLS += both("big50", 50, 0, 100 * MIB, 2, variants=[window(64), window(4096)],
              **dict(BIG, peers=atftp_peers(64, 4096)))
# A client that keeps its resends to about half a block a block moves
# 100 MiB through 1% loss in about a minute: the cap leaves it room.
CELLS += both("bigloss10", 10, 1, 100 * MIB, 2, variants=[window(64), window(1024)], cap=120,
              **BIG)

# Links that misbehave (--faults), against atftpd (windowed; it answers every
# ACK, duplicates too) and in.tftpd (lock-step; it ignores a repeated ACK).
FAULT = dict(group="faults", peers=atftp_peers(None), cap=60)


def fault_cells(name, rtt, size, reps, variants, intftpd_variants, loss=0, **kw):
    """NAME-get and NAME-put against atftpd, and NAME-get-intftpd and
    NAME-put-intftpd against in.tftpd (none when intftpd_variants is empty)."""
    out = []
    for server, vs, suffix in (("atftpd", variants, ""),
                               ("in.tftpd", intftpd_variants, "-intftpd")):
        if not vs:
            continue
        for c in both(name, rtt, loss, size, reps, server=server, variants=vs,
                      **dict(FAULT, **kw)):
            c.name += suffix
            out.append(c)
    return out


CELLS += fault_cells("dup", 2, 1 * MIB, 2,
                     [lockstep_adaptive(), virtual_file(), window(16)],
                     [lockstep_adaptive(), virtual_file()],
                     link=["--dup", "2"], what="2% of the frames duplicated each way")
CELLS += fault_cells("reorder", 20, 1 * MIB, 2, [lockstep_adaptive(), window(16)],
                     [lockstep_adaptive()], jitter=16, link=["--reorder"],
                     what="reordered (frames overtake)")
CELLS += fault_cells("rate", 10, 1 * MIB, 2,
                     [lockstep_adaptive(), window(16), window(64)], [lockstep_adaptive()],
                     link=["--bandwidth", "125000", "--queue", "30000"], cap=90,
                     what="1 Mbit/s with a 30 kB queue")
# The link is cut (every datagram dropped both ways) for 3 s, 1 s into each run.
CUT = dict(cut=(1.0, 3.0), what="cut for 3 s after 1 s")
CELLS += [c for c in fault_cells("cut", 10, 8 * MIB, 2, [window(16)], [], **CUT) if c.upload]
CELLS += [c for c in fault_cells("cut-lockstep", 10, 512 * KIB, 2, [lockstep_adaptive()],
                                 [lockstep_adaptive()], **CUT) if c.upload]
# 10% of the ACKs lost: those to the client in an upload, to the server in a download.
for c in fault_cells("ackloss", 2, 256 * KIB, 2, [lockstep_adaptive(), window(16)],
                     [lockstep_adaptive()], loss=10):
    c.loss_side = "c" if c.upload else "s"
    CELLS.append(c)
# A steady path: any resend is spurious.
CELLS += fault_cells("steady50", 50, 64 * KIB, 20, [lockstep_adaptive()], [lockstep_adaptive()],
                     resends=True, what="steady")

GROUPS = {
    "lab": "delayed and lossy links (the default cells)",
    "big": "large windows, 100 MiB over 10 and 50 ms",
    "faults": "links that duplicate, reorder, cap the rate, are cut or lose ACKs",
}


# ---------------------------------------------------------------- helpers

def netlab(*args):
    r = subprocess.run([NETLAB, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError(f"netlab.sh {' '.join(args)}: {(r.stdout + r.stderr).strip()}")
    return r.stdout + r.stderr


def rtt_of(text):
    """(min, avg, max) from a ping summary or the lab's own line, or None."""
    m = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/", text) or \
        re.search(r"min ([\d.]+) avg ([\d.]+) max ([\d.]+)", text)
    return tuple(float(x) for x in m.groups()) if m else None


def dir_bytes(d, prefix=""):
    total = 0
    for e in os.scandir(d):
        if e.is_file(follow_symlinks=False) and e.name.startswith(prefix):
            total += e.stat().st_size
    return total


def size_for(cell, window, blksize, budget_s):
    """The file a client moves in cell: the whole cell size, or less on a
    clean delayed link, where a run would otherwise last many minutes: about
    budget_s worth of round trips at its window, in whole 64 KiB steps. Its
    throughput does not depend on the size beyond one round trip of set-up.
    Fault cells keep their size: the fault is the point."""
    if cell.loopback or cell.loss or cell.group == "faults":
        return cell.size
    blocks = budget_s * 1000 / cell.rtt * window
    step = 64 * 1024
    return max(step, min(cell.size, int(blocks * blksize) // step * step))


def blocks_of(size, blksize):
    return B.blocks_of(size, blksize)


# ---------------------------------------------------------------- the lab run

class Lab:
    def __init__(self, args):
        self.a = args
        self.name = args.lab_name
        self.server = None
        self.ping = None
        self.counters = None
        # (cell, client) -> [run]; a run: {"status": ok | capped | failed | wrong |
        # refused, "wall", "c2s", "s2c", "done", "msg"}
        self.results = {}
        self.rtts = {}      # cell -> {"idle": (min, avg, max), "load": (...)}
        self.sizes = {}     # (cell, client) -> bytes
        self.notes = []
        self.skipped = set()
        self.cells = []
        self.clients = {}
        self.scratch = None

    def setup(self):
        self.scratch = tempfile.mkdtemp(prefix="tftpc-lab-", dir="/dev/shm")
        self.root = os.path.join(self.scratch, "root")
        self.local = os.path.join(self.scratch, "local")
        self.home = os.path.join(self.scratch, "home")
        for d in (self.root, self.local, self.home):
            os.mkdir(d)
        os.chmod(self.root, 0o777)
        self.files = {}
        self.tool = None
        if self.a.tftpc:
            self.tool = TftpcTool(self.a.tftpc, self.home)
            self.tool.configure()
        else:
            self.notes.append("tftpc was not measured (no binary given).")

    def file_of(self, size):
        """A file of random bytes: in the server's root (downloads, and the
        source of uploads)."""
        if size not in self.files:
            p = os.path.join(self.root, f"f{size}.bin")
            B.write_random(p, size)
            self.files[size] = p
        return self.files[size]

    def ns(self, side):
        return f"/run/netns/{self.name}-{side}"

    def host(self, cell):
        return LOOPBACK_SERVER if cell.loopback else SERVER

    def start_server(self, cell):
        bind = LOOPBACK_SERVER if cell.loopback else "0.0.0.0"
        if cell.server == "atftpd":
            log = os.path.join(self.scratch, "atftpd.log")
            own = [ATFTPD, "--daemon", "--no-fork", "--port", str(PORT), "--bind-address", bind,
                   "--user", "root", "--group", "root", "--logfile", log, self.root]
        else:
            own = ["in.tftpd", "-L", "-a", f"{bind}:{PORT}", "-s", self.root, "-c", "-p",
                   "-u", "root"]
        argv = ["nsenter", f"--net={self.ns('s')}", *own]
        self.server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        probe = self.file_of(64 * 1024)
        host = "127.0.0.1" if bind == "0.0.0.0" else bind
        for _ in range(50):
            if self.server.poll() is not None:
                raise RuntimeError(f"{cell.server} exited at start "
                                   f"(status {self.server.returncode})")
            out = os.path.join(self.local, "probe")
            rc = B.run_group(["nsenter", f"--net={self.ns('s')}", "busybox", "tftp", "-g", "-l",
                              out, "-r", os.path.basename(probe), host, str(PORT)],
                             stderr=subprocess.DEVNULL, timeout=5)
            ok = rc == 0 and B.same(out, probe)
            B.remove(out)
            if ok:
                return
            time.sleep(0.1)
        raise RuntimeError(f"{cell.server} does not answer in the server namespace")

    def stop_server(self):
        if self.server:
            B.kill_group(self.server.pid)
            self.server.wait()
            self.server = None

    def start_ping(self, cell):
        side, host = ("s", "127.0.0.1") if cell.loopback else ("c", SERVER)
        self.ping_out = os.path.join(self.scratch, "ping.out")
        with open(self.ping_out, "w") as f:
            self.ping = subprocess.Popen(["nsenter", f"--net={self.ns(side)}", "ping", "-n", "-q",
                                          "-i", "0.2", host], stdin=subprocess.DEVNULL, stdout=f,
                                         stderr=subprocess.STDOUT)

    def stop_ping(self):
        if not self.ping:
            return None
        self.ping.send_signal(signal.SIGINT)  # ping prints its summary on SIGINT
        try:
            self.ping.wait(5)
        except subprocess.TimeoutExpired:
            self.ping.kill()
            self.ping.wait()
        self.ping = None
        return rtt_of(B.read_text(self.ping_out))

    def cleanup(self):
        self.stop_ping()
        self.stop_server()
        try:
            netlab("down", self.name)
        except RuntimeError as e:
            B.log(f"lab: {e}")
        if self.scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def set_loss(self, cell, pct=None):
        pct = cell.loss if pct is None else pct
        netlab("loss", self.name, str(pct), *([cell.loss_side] if cell.loss_side and pct
                                               != 100 else []))

    # ---- one run

    def run_once(self, cell, c, size, cap):
        src = self.file_of(size)
        out_dir = os.path.join(self.local, "run")
        shutil.rmtree(out_dir, ignore_errors=True)
        os.mkdir(out_dir)
        if cell.upload:
            # The local file is the source; the result lands in the server's root.
            local, remote = src, f"up-{os.getpid()}.bin"
            result = os.path.join(self.root, remote)
        else:
            local, remote = os.path.join(out_dir, "got.bin"), os.path.basename(src)
            result = local
        B.remove(result)
        side = "s" if cell.loopback else "c"
        argv = ["nsenter", f"--net={self.ns(side)}", *c.argv(self.host(cell), local, remote)]
        efile = os.path.join(self.scratch, "stderr.out")
        stdin = open(local, "rb") if c.stdio == "in" else None
        stdout = open(local, "wb") if c.stdio == "out" else None
        timers = []
        if cell.cut:
            after, length = cell.cut
            timers = [threading.Timer(after, self.set_loss, (cell, 100)),
                      threading.Timer(after + length, self.set_loss, (cell,))]
        before = self.counters.read()
        try:
            with open(efile, "w") as err:
                for t in timers:
                    t.start()
                t0 = time.perf_counter()
                rc = B.run_group(argv, env=c.env, cwd=out_dir, stderr=err, timeout=cap,
                                 stdin=stdin, stdout=stdout)
                wall = time.perf_counter() - t0
        finally:
            for t in timers:
                t.cancel()
                if t.is_alive():
                    t.join()
            for f in (stdin, stdout):
                if f:
                    f.close()
            if timers:
                self.set_loss(cell)  # the link is back, whatever happened
        after = self.counters.read()
        run = {"wall": wall, "c2s": after["c2s"] - before["c2s"],
               "s2c": after["s2c"] - before["s2c"]}
        msg = B.read_text(efile)
        if c.tool and rc == 2:
            run.update(status="refused", msg=msg.splitlines()[-1] if msg else "exit status 2")
        elif cap and wall >= cap - 0.05 and rc != 0:
            # Stopped at the cap: how far it got (tftpc's staging file included).
            got = dir_bytes(self.root, "up-") if cell.upload else dir_bytes(out_dir)
            run.update(status="capped", capped=cap, done=min(1.0, got / size))
        elif rc == 0 and os.path.exists(result) and B.same(src, result):
            run.update(status="ok")
        elif rc == 0:
            run.update(status="wrong", msg="exit status 0 but the file differs")
        else:
            run.update(status="failed", msg=f"exit status {rc}: {msg[-200:]}")
        if run["status"] not in ("ok", "capped"):
            B.log(f"  {run['status'].upper()} {c.name} in {cell.name}: {run.get('msg', '')}")
        B.remove(result)
        return run

    # ---- phases

    def cell_clients(self, cell):
        tftpc = self.tool.clients(cell.variants, cell.direction, self.skipped) \
            if self.tool else []
        return tftpc + cell.peers(cell)

    def run_cell(self, cell):
        self.rtts[cell.name] = {}
        netlab("up", self.name, str(cell.rtt), str(cell.jitter), *cell.link)
        try:
            self.measure_cell(cell)
        finally:
            self.rtts[cell.name]["load"] = self.stop_ping()
            self.stop_server()
            if self.counters:
                self.counters.remove()
                self.counters = None
            netlab("down", self.name)

    def measure_cell(self, cell):
        a = self.a
        self.rtts[cell.name]["idle"] = None if cell.loopback else rtt_of(
            netlab("rtt", self.name, "20"))
        if cell.loopback:
            self.counters = B.loopback_counters(self.ns("s"), LOOPBACK_SERVER)
        else:
            self.counters = B.Counters({"c2s": (self.ns("c"), "meta l4proto udp"),
                                        "s2c": (self.ns("s"), "meta l4proto udp")})
        # The server's start-up probe runs on the server namespace's loopback,
        # before any loss is set.
        self.start_server(cell)
        self.set_loss(cell)
        clients = self.cell_clients(cell)
        self.clients[cell.name] = clients
        reps = a.reps if a.reps and not cell.fixed_reps else cell.reps
        done = set()  # clients stopped at the cap or refused: one such run is kept
        self.start_ping(cell)
        B.log(f"{cell.name}: {cell.title()}; {reps} runs of {len(clients)} clients")
        for r in range(reps):
            order = clients[r % len(clients):] + clients[:r % len(clients)]
            for c in order:
                if c.name in done:
                    continue
                size = size_for(cell, c.window, c.blksize, a.run_secs)
                self.sizes[(cell.name, c.name)] = size
                if cell.cap:
                    cap = cell.cap
                elif cell.loss and c.name != LOSS_REFERENCE:
                    cap = a.loss_cap
                else:
                    cap = B.RUN_TIMEOUT
                # A failed run is counted, not repeated.
                run = self.run_once(cell, c, size, cap)
                self.results.setdefault((cell.name, c.name), []).append(run)
                if run["status"] == "refused" or (run["status"] == "capped"
                                                  and cell.group != "faults"):
                    done.add(c.name)
            line = f"  run {r + 1}:"
            for c in clients:
                rs = self.results.get((cell.name, c.name), [])
                if not rs:
                    line += f" {c.name} -;"
                elif rs[-1]["status"] == "capped":
                    line += f" {c.name} >{rs[-1]['capped']:.0f}s;"
                elif rs[-1]["status"] != "ok":
                    line += f" {c.name} {rs[-1]['status']};"
                else:
                    line += f" {c.name} {rs[-1]['wall']:.2f}s;"
                if rs and cell.group == "faults":
                    line = line[:-1] + f" ({rs[-1]['c2s']}/{rs[-1]['s2c']} datagrams);"
            B.log(line)

    def go(self):
        a = self.a
        self.started = datetime.datetime.now().astimezone()
        self.setup()
        t0 = time.perf_counter()
        for cell in CELLS:
            if cell.name in a.cells:
                if a.size_mib:
                    cell.size = min(cell.size, int(a.size_mib * MIB))
                try:
                    self.run_cell(cell)
                    self.cells.append(cell)
                except RuntimeError as e:
                    # One cell that cannot be set up costs only itself.
                    B.log(f"{cell.name}: {e}")
                    self.notes.append(f"{cell.name} was not measured: {e}")
                    self.results = {k: v for k, v in self.results.items() if k[0] != cell.name}
        self.secs = time.perf_counter() - t0
        report = Report(self).text()
        with open(a.out, "w") as f:
            f.write(report)
        B.log(f"wrote {a.out}")
        print(report)


# ---------------------------------------------------------------- report

def mbps(size, secs):
    return size / secs / 1e6


def median_or_none(xs):
    return statistics.median(xs) if xs else None


class Report:
    def __init__(self, lab):
        self.lab = lab

    def stats(self, cell, name):
        rs = self.lab.results.get((cell.name, name), [])
        if not rs:
            return None
        size = self.lab.sizes[(cell.name, name)]
        n = blocks_of(size, next(c.blksize for c in self.lab.clients[cell.name]
                                 if c.name == name))
        ok = [r for r in rs if r["status"] == "ok"]
        s = {"n": len(rs), "ok": len(ok), "size": size, "blocks": n,
             "failed": len(rs) - len(ok),
             "statuses": [r["status"] for r in rs],
             "c2s": median_or_none([r["c2s"] / n for r in ok]),
             "s2c": median_or_none([r["s2c"] / n for r in ok]),
             "c2s_max": max((r["c2s"] / n for r in rs), default=None),
             "s2c_max": max((r["s2c"] / n for r in rs), default=None)}
        refused = [r for r in rs if r["status"] == "refused"]
        if refused:
            s["refused"] = refused[0]["msg"]
        walls = [r["wall"] for r in ok]
        if walls:
            med = statistics.median(walls)
            s.update(med=med, min=min(walls), max=max(walls), mbps=mbps(size, med))
        else:
            capped = [r for r in rs if r["status"] == "capped"]
            if capped:
                r = capped[0]
                s.update(capped=r["capped"], done=r["done"],
                         mbps=r["done"] * size / r["capped"] / 1e6)
        return s

    @staticmethod
    def fmt_mbps(s):
        if s is None:
            return ""
        if "refused" in s:
            return "refused"
        if "mbps" not in s:
            return "failed"
        x = s["mbps"]
        txt = f"{x:.3g}" if x < 100 else f"{x:.0f}"
        return ("~" if "capped" in s else "") + txt

    @staticmethod
    def dgrams(s):
        """Datagrams per block of the successful runs, client to server / server to client."""
        if not s or s.get("c2s") is None:
            return "-"
        return f"{s['c2s']:.3f} / {s['s2c']:.3f}"

    def rtt_text(self, cell):
        r = self.lab.rtts.get(cell.name, {})
        if cell.loopback:
            load = r.get("load")
            return f"loopback ({load[1]:.3f} ms under load)" if load else "loopback"
        parts = []
        for k, what in (("idle", "idle"), ("load", "during the runs")):
            v = r.get(k)
            if v:
                parts.append(f"{what} {v[1]:.2f} ms (min {v[0]:.2f}, max {v[2]:.2f})")
        return "; ".join(parts) or "?"

    def cell_table(self, cell):
        if cell.group == "faults":
            return self.fault_table(cell)
        if cell.group == "big":
            ref_name = BIG_REFERENCE
        else:
            ref_name = LOSS_REFERENCE if cell.loss else REFERENCE
        clients = self.lab.clients[cell.name]
        st = {c.name: self.stats(cell, c.name) for c in clients}
        ref = st.get(ref_name)
        if ref and "med" not in ref:
            ref = None
        ratio_head = (f"{ref_name} s / client s" if cell.loss and cell.group == "lab"
                      else f"MB/s / {ref_name} MB/s")
        out = [f"| client | file | runs | failed | median s | min-max s | MB/s | {ratio_head} "
               "| datagrams/block c→s / s→c | how |",
               "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
        for c in clients:
            s = st[c.name]
            how = c.note
            if s is None:
                out.append(f"| {c.name} | | 0 | | not run | | | | | {how} |")
                continue
            size = f"{s['size'] / MIB:g} MiB"
            fails = s["failed"] - (1 if "capped" in s else 0)
            if "refused" in s:
                out.append(f"| {c.name} | {size} | {s['n']} | - | refused: {s['refused']} "
                           f"| | | | | {how} |")
                continue
            if "capped" in s:
                med = f"> {s['capped']:.0f}"
                span = f"stopped, {100 * s['done']:.0f}% done"
            elif "med" in s:
                med = f"{s['med']:.3f}"
                span = f"{s['min']:.3f}-{s['max']:.3f}"
            else:
                med, span = "all failed", ""
            if not ref or c.name == ref_name or "mbps" not in s:
                ratio = "-"
            elif cell.loss and cell.group == "lab":
                t = s["capped"] if "capped" in s else s["med"]
                ratio = ("< " if "capped" in s else "") + f"{ref['med'] / t:.2f}"
            else:
                ratio = ("< " if "capped" in s else "") + f"{s['mbps'] / ref['mbps']:.2f}"
            out.append(f"| {c.name} | {size} | {s['n']} | {fails} | {med} | {span} "
                       f"| {self.fmt_mbps(s)} | {ratio} | {self.dgrams(s)} | {how} |")
        return out

    def fault_table(self, cell):
        """Completion, byte identity, time and datagrams per block, every run."""
        clients = self.lab.clients[cell.name]
        head = ("| client | runs | completed | byte-identical | stopped at the cap | median s "
                "| datagrams/block c→s, median (max) | s→c, median (max) |")
        line = "|---|---:|---:|---:|---:|---:|---:|---:|"
        if cell.resends:
            head += " runs with a client resend |"
            line += "---:|"
        out = [head + " how |", line + "---|"]
        for c in clients:
            rs = self.lab.results.get((cell.name, c.name), [])
            s = self.stats(cell, c.name)
            if s is None:
                out.append(f"| {c.name} | 0 | | | | not run | | |" + (" |" if cell.resends
                                                                     else "") + f" {c.note} |")
                continue
            if "refused" in s:
                out.append(f"| {c.name} | {s['n']} | refused: {s['refused']} | | | | | |"
                           + (" |" if cell.resends else "") + f" {c.note} |")
                continue
            st = s["statuses"]
            completed = sum(1 for x in st if x in ("ok", "wrong"))
            identical = st.count("ok")
            capped = st.count("capped")
            n = s["blocks"]

            def dpb(key, s=s, rs=rs):
                vals = [r[key] / n for r in rs]
                if not vals:
                    return "-"
                return f"{statistics.median(vals):.3f} ({max(vals):.3f})"
            med = f"{s['med']:.3f}" if "med" in s else "-"
            row = (f"| {c.name} | {s['n']} | {completed} | {identical} | {capped} | {med} "
                   f"| {dpb('c2s')} | {dpb('s2c')} |")
            if cell.resends:
                # Lock-step, with options: a download's client sends the
                # request, ACK 0 and one ACK per block; an upload's the
                # request and one DATA per block.
                ideal = n + (1 if cell.upload else 2)
                extra = [r["c2s"] - ideal for r in rs if r["status"] == "ok"]
                row += (f" {sum(1 for e in extra if e > 0)} of {len(extra)}"
                        f" ({sum(max(e, 0) for e in extra)} datagrams) |")
            out.append(row + f" {c.note} |")
        return out

    def glance(self, cells):
        names = []
        for cell in cells:
            for c in self.lab.clients[cell.name]:
                if c.name not in names:
                    names.append(c.name)
        out = ["| client | " + " | ".join(self.head(c) for c in cells) + " |",
               "|---|" + "---:|" * len(cells)]
        for n in names:
            row = []
            for cell in cells:
                known = any(c.name == n for c in self.lab.clients[cell.name])
                row.append(self.fmt_mbps(self.stats(cell, n)) if known else "")
            out.append(f"| {n} | " + " | ".join(row) + " |")
        return out

    def head(self, cell):
        r = self.lab.rtts.get(cell.name, {}).get("load")
        where = "loopback" if cell.loopback else (f"RTT {r[1]:.1f} ms" if r else f"RTT {cell.rtt} ms")
        if cell.group == "big":
            where += f", {cell.direction}" + (f", {cell.loss}% loss" if cell.loss else "")
        return where if cell.server == "atftpd" else f"{where}, {cell.server}"

    def text(self):
        lab, a = self.lab, self.lab.a
        group = a.group
        title = {"lab": "Delayed and lossy links", "big": "Large windows",
                 "faults": "Links that misbehave"}[group]
        L = [MARKERS[group], f"# {title}", ""]
        L.append(f"Generated by `{a.command}` on {lab.started:%Y-%m-%d %H:%M %Z} "
                 f"({lab.secs:.0f} s){B.commit_text()}.")
        L.append("")
        L.append("## Set-up")
        L.append("")
        L.append(f"- Machine: {B.cpu_model()}, {os.cpu_count()} logical CPUs; memory "
                 f"{B.mem_total()}; other builds and tests ran beside it")
        L.append("- Link: two network namespaces, client 192.0.2.1 and server 192.0.2.2, "
                 "joined by `scripts/lib/netlab.sh`: a vde_switch hub on the client's tap "
                 "device and a wirefilter delaying every frame by RTT/2 each way to the "
                 "server's tap (and duplicating, reordering or capping the rate where a cell "
                 "says so); static neighbours. RTT 0 is the server namespace's own "
                 f"loopback (client and server both in it, the server at {LOOPBACK_SERVER}).")
        L.append("- Loss: an nftables rule in the input hook of each namespace (or of one, "
                 "where a cell loses only one direction) drops that share of the UDP "
                 "datagrams (`numgen random mod 100`). A cut drops all of them for its time.")
        servers = sorted({c.server for c in lab.cells})
        L.append(f"- Server: {'; '.join(SERVERS[s] for s in servers)}; in the server "
                 f"namespace, root on tmpfs; block size {BLKSIZE} for every client that can "
                 "ask for it.")
        L.append(f"- Peers: {B.first_line(['curl', '--version'], 2)}; "
                 f"{B.first_line(['atftp', '--version'])}; {B.first_line(['busybox'], 2)}; "
                 f"{B.first_line(['tftp', '-V'])}")
        L.append("- Measured RTT (ping from the client namespace, idle before the runs and "
                 "every 0.2 s while they ran):")
        for cell in lab.cells:
            L.append(f"  - {cell.name}: {self.rtt_text(cell)}")
        L.append("")
        L.append("## Method")
        L.append("")
        L.append("- Each cell runs its clients side by side, alternating the order; the "
                 "median of the successful runs is shown with the count of runs and of "
                 "failures (a failed run is counted, never repeated). Every result is "
                 "compared with `cmp`.")
        L.append("- Datagrams per block: the UDP datagrams each side sent during the run "
                 "(nftables counters in the output hook of each namespace, never the "
                 "client's own statistics), divided by the file's DATA blocks; c→s is the "
                 "client's, s→c the server's. The request and the option answer are in "
                 "them: a lock-step download sends about 1.000 / 1.000.")
        if group != "faults":
            L.append(f"- File size: the cell's, except that on a clean delayed link a client "
                     f"gets about {a.run_secs:g} s worth of round trips at its window (blocks "
                     f"= {a.run_secs:g} s / RTT x window, whole 64 KiB steps): a lock-step run "
                     "of 8 MiB at 50 ms would take five minutes. Throughput beyond one round "
                     "trip of set-up does not depend on the size, so MB/s are compared.")
        if group == "lab":
            L.append(f"- Loss cells: every client but {LOSS_REFERENCE}, the reference under "
                     f"loss, is stopped after {a.loss_cap:g} s (`--loss-cap`); a stopped "
                     "client shows \"> cap\" and how much it had, its MB/s (~) the rate until "
                     "it was stopped, and it runs only once.")
        else:
            L.append("- A run that lasts longer than its cell's cap is stopped: \"> cap\" and "
                     "how much it had; outside the fault cells such a client runs only once.")
        if group == "big":
            L.append("- A window the tool refuses (exit status 2) shows as \"refused\" with the "
                     "tool's message: the cell measures it once a later build accepts it.")
        if group == "faults":
            L.append("- Runs with a client resend (steady cells): runs in which the client "
                     "sent more datagrams than a lock-step transfer needs (a download: the "
                     "request, ACK 0 and one ACK per block; an upload: the request and one "
                     "DATA per block); in brackets the extra datagrams of all runs.")
        if a.size_mib:
            L.append(f"- Sizes capped at {a.size_mib:g} MiB for this run (`--size-mib`).")
        if lab.skipped:
            L.append("- Not measured, the tool lacking their options: "
                     + "; ".join(sorted(lab.skipped)) + ".")
        if group == "lab":
            rtt_cells = [c for c in lab.cells if not c.loss]
            loss_cells = [c for c in lab.cells if c.loss]
            if rtt_cells:
                L += ["", "## Throughput at a glance, MB/s", ""] + self.glance(rtt_cells)
            if loss_cells:
                L += ["", f"## Under {loss_cells[0].loss}% loss each way, MB/s", ""]
                L += self.glance(loss_cells)
        elif group == "big":
            L += ["", "## Throughput at a glance, MB/s", ""] + self.glance(lab.cells)
        for cell in lab.cells:
            L += ["", f"## {cell.name}: {cell.title()}", ""] + self.cell_table(cell)
        if lab.notes:
            L += ["", "## Notes", ""] + [f"- {n}" for n in lab.notes]
        L.append("")
        return "\n".join(L)


# The lines that start each part of bench/RESULTS.md after the loopback one:
# `bench/run --save` replaces only its own part of the file.
MARKERS = {
    "lab": "<!-- bench/run --lab: the part below -->",
    "big": "<!-- bench/run --lab --big: the part below -->",
    "faults": "<!-- bench/run --lab --faults: the part below -->",
}
PARTS = ["loopback", "lab", "big", "faults"]


def splice(tracked, report, part):
    """bench/RESULTS.md with one part replaced by report: 'loopback' is
    everything before the first marker, each other part runs from its marker
    to the next."""
    old = B.read_text(tracked) if os.path.exists(tracked) else ""
    old = "" if old == "?" else old
    where = sorted((old.find(m), p) for p, m in MARKERS.items() if m in old)
    parts = {}
    starts = [i for i, _ in where] + [len(old)]
    parts["loopback"] = old[:starts[0]]
    for k, (i, p) in enumerate(where):
        parts[p] = old[i:starts[k + 1]]
    parts[part] = report
    texts = [parts[p].strip("\n") for p in PARTS if parts.get(p, "").strip()]
    return "\n\n".join(texts) + "\n"


# ---------------------------------------------------------------- main

def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tftpc", help="path of the tftpc binary (omit: peers only)")
    p.add_argument("--big", dest="group", action="store_const", const="big", default="lab",
                   help="the large-window cells (" + ", ".join(
                       c.name for c in CELLS if c.group == "big") + ")")
    p.add_argument("--faults", dest="group", action="store_const", const="faults",
                   help="the misbehaving-link cells (" + ", ".join(
                       c.name for c in CELLS if c.group == "faults") + ")")
    p.add_argument("--cells", help="comma-separated cells of the set chosen (default: its "
                   "cells; in the default set all but loss0-intftpd): " + ", ".join(
                       c.name for c in CELLS if c.group == "lab"))
    p.add_argument("--reps", type=int, default=0, help="runs per client (default: the cell's)")
    p.add_argument("--size-mib", type=float, default=0,
                   help="cap every cell's file at this size (a quicker run; the report says so)")
    p.add_argument("--run-secs", type=float, default=6,
                   help="round trips' worth a run gets on a clean delayed link (default 6 s)")
    p.add_argument("--loss-cap", type=float, default=20,
                   help=f"seconds before a client other than {LOSS_REFERENCE} is stopped in "
                        "a loss cell of the default set (default 20)")
    p.add_argument("--lab-name", default=LAB,
                   help=f"the namespaces' name (default {LAB}; NAME-c and NAME-s)")
    p.add_argument("--out", required=False, default=os.path.join(tempfile.gettempdir(), "LAB.md"))
    p.add_argument("--command", default="bench/run --lab")
    p.add_argument("--splice", nargs=3, metavar=("PART", "REPORT", "TRACKED"),
                   help="write TRACKED with its PART (" + ", ".join(PARTS)
                        + ") replaced by REPORT, and stop")
    a = p.parse_args()
    if a.splice:
        part, report, tracked = a.splice
        if part not in PARTS:
            p.error(f"--splice PART is one of {', '.join(PARTS)}")
        text = splice(tracked, B.read_text(report), part)
        with open(tracked, "w") as f:
            f.write(text)
        return 0
    mine = [c for c in CELLS if c.group == a.group]
    if a.cells:
        a.cells = [x.strip() for x in a.cells.split(",") if x.strip()]
        unknown = [x for x in a.cells if x not in {c.name for c in mine}]
        if unknown:
            p.error(f"unknown cell(s) of this set: {', '.join(unknown)}")
    else:
        a.cells = [c.name for c in mine if c.default]
    if os.geteuid() != 0:
        p.error("the lab needs root (network namespaces)")
    if not os.access(ATFTPD, os.X_OK):
        p.error(f"{ATFTPD} is missing (scripts/lib/deps.sh unpacks it)")

    return B.run_to_end(Lab(a), "lab")


if __name__ == "__main__":
    sys.exit(main())

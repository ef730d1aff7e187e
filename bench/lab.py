#!/usr/bin/env python3
"""Delayed and lossy links: tftpc beside the peer clients across two network namespaces.

Started by `bench/run --lab` (root only). scripts/lib/netlab.sh joins a client
and a server namespace through a delaying link; atftpd (the one server here
that answers windowsize) serves a tmpfs root in the server namespace, and
every client downloads from it in the client namespace, side by side in one
run. RTT 0 runs over the server namespace's own loopback. Loss is an
nftables drop in each namespace's input hook.

Every result is compared byte for byte; the lab, the server and the scratch
directory are removed on every exit.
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402  (its helpers: runs, files, machine facts)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETLAB = os.path.join(REPO, "scripts", "lib", "netlab.sh")
ATFTPD = "/opt/tftpc-peers/usr/sbin/atftpd"
LAB = "tftpc-bench-lab"  # a fixed name: an interrupted run's leftovers are replaced
SERVER = "192.0.2.2"
PORT = 6969              # the server namespace is ours: no other listener
BLKSIZE = 1408
MIB = B.MIB
SERVERS = {
    "atftpd": "atftpd 0.8, standalone (it answers windowsize)",
    "in.tftpd": "tftp-hpa's in.tftpd 5.2 (it ignores windowsize)",
}


# ---------------------------------------------------------------- cells

class Cell:
    def __init__(self, name, rtt, loss, size_mib, reps, server="atftpd", default=True):
        self.name, self.rtt, self.loss, self.size, self.reps = name, rtt, loss, size_mib * MIB, reps
        self.server = server
        self.default = default  # in a run without --cells

    @property
    def loopback(self):
        # No delay asked for: the plain loopback of the server namespace, not
        # the link (which costs two passes through user space).
        return self.rtt == 0

    def title(self):
        where = "loopback (RTT 0)" if self.loopback else f"RTT {self.rtt} ms"
        loss = f", {self.loss}% loss each way" if self.loss else ""
        return f"{where}{loss}, {self.size // MIB} MiB, from {self.server}"


CELLS = [
    Cell("rtt0", 0, 0, 8, 3),
    Cell("rtt2", 2, 0, 8, 3),
    Cell("rtt10", 10, 0, 8, 3),
    Cell("rtt50", 50, 0, 8, 2),
    Cell("loss0", 0, 5, 4, 3),
    Cell("loss10", 10, 5, 4, 3),
    # A server that resends only on its own clock (it ignores a repeated ACK).
    Cell("loss0-intftpd", 0, 5, 4, 3, server="in.tftpd", default=False),
]


# ---------------------------------------------------------------- clients

class LabClient:
    """One way to download: argv for (host, local, remote)."""

    def __init__(self, name, window, argv, note="", blksize=BLKSIZE):
        self.name, self.window, self._argv, self.note = name, window, argv, note
        self.blksize = blksize
        self.env = None

    def argv(self, host, local, remote):
        return self._argv(host, local, remote)


def atftp_note(window):
    return f'--option "windowsize {window}"' if window else f'--option "blksize {BLKSIZE}"'


def atftp(window=None):
    def argv(host, local, remote):
        opt = ["--option", f"blksize {BLKSIZE}"]
        if window:
            opt += ["--option", f"windowsize {window}"]
        return ["atftp", *opt, "-g", "-l", local, "-r", remote, host, str(PORT)]
    return argv


def busybox(host, local, remote):
    return ["busybox", "tftp", "-b", str(BLKSIZE), "-g", "-l", local, "-r", remote, host, str(PORT)]


def curl(host, local, remote):
    return ["curl", "-s", "-S", "--tftp-blksize", str(BLKSIZE), "-o", local,
            f"tftp://{host}:{PORT}/{remote}"]


def hpa(host, local, remote):
    return ["tftp", "-m", "binary", host, str(PORT), "-c", "get", remote, local]


class Variant:
    """A way to run tftpc. It is measured only when the tool accepts every
    option in `needs` (by default the options in flags); `fallback` is what
    to run instead when it does not (None: leave the variant out)."""

    def __init__(self, name, window, flags, needs=None, fallback=None):
        self.name, self.window, self.flags, self.fallback = name, window, flags, fallback
        self.needs = needs if needs is not None else [f for f in flags if f.startswith("--")]


# The tftpc variants of each kind of cell, in one place. The windowed ones
# and the adaptive timer need the tool's --window and --fixed-timer; until it
# has them, today's tool runs in the lock-step slots only.
RTT_VARIANTS = [
    Variant("tftpc lock-step", 1, ["--window", "1", "--fixed-timer"], fallback=[]),
    Variant("tftpc window 4", 4, ["--window", "4"]),
    Variant("tftpc window 16", 16, ["--window", "16"]),
    Variant("tftpc window 64", 64, ["--window", "64"]),
]
LOSS_VARIANTS = [
    Variant("tftpc lock-step, fixed timer", 1, ["--window", "1", "--fixed-timer"], fallback=[]),
    Variant("tftpc lock-step, adaptive timer", 1, ["--window", "1"],
            needs=["--window", "--fixed-timer"]),
    Variant("tftpc window 16, adaptive timer", 16, ["--window", "16"],
            needs=["--window", "--fixed-timer"]),
]
REFERENCE = "tftpc lock-step"    # the RTT cells' ratios are to this one
LOSS_REFERENCE = "busybox"       # the loss cells' ratios are to this one; never stopped early


def peers(loss):
    ps = [LabClient(f"atftp window {w}", w, atftp(w), note=atftp_note(w))
          for w in ((16,) if loss else (4, 16, 64))]
    ps += [LabClient("busybox", 1, busybox, note=f"-b {BLKSIZE}"),
           LabClient("curl", 1, curl, note=f"--tftp-blksize {BLKSIZE}"),
           LabClient("atftp", 1, atftp(), note=atftp_note(None)),
           LabClient("tftp-hpa", 1, hpa, note="512-byte blocks: it has no block-size option",
                     blksize=512)]
    return ps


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

    def clients(self, variants, skipped):
        out = []
        for v in variants:
            if all(self.accepts(f) for f in v.needs):
                flags = v.flags
            elif v.fallback is not None:
                flags = v.fallback
            else:
                skipped.add(f"{v.name} (the tool has no {' / '.join(v.needs)})")
                continue

            def argv(host, local, remote, flags=flags):
                return [self.binary, "-q", *flags, "get", f"tftp://{host}/{remote}", local]
            c = LabClient(v.name, v.window, argv, note=" ".join(flags) or "no flags (today's tool)")
            c.env = self.env
            out.append(c)
        return out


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


def dir_bytes(d):
    total = 0
    for e in os.scandir(d):
        if e.is_file(follow_symlinks=False):
            total += e.stat().st_size
    return total


def size_for(cell, window, blksize, budget_s):
    """The file a client downloads in cell: the whole cell size, or less on a
    delayed link, where a run would otherwise last many minutes: about
    budget_s worth of round trips at its window, in whole 64 KiB steps. Its
    throughput does not depend on the size beyond one round trip of set-up."""
    if cell.loopback or cell.loss:
        return cell.size
    blocks = budget_s * 1000 / cell.rtt * window
    step = 64 * 1024
    return max(step, min(cell.size, int(blocks * blksize) // step * step))


# ---------------------------------------------------------------- the lab run

class Lab:
    def __init__(self, args):
        self.a = args
        self.server = None
        self.ping = None
        self.results = {}   # (cell, client) -> [run]; a run: {"wall", "size"} or {"capped", "done"}
        self.failures = {}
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
        if size not in self.files:
            p = os.path.join(self.root, f"f{size}.bin")
            B.write_random(p, size)
            self.files[size] = p
        return self.files[size]

    def ns(self, side):
        return f"/run/netns/{LAB}-{side}"

    def start_server(self, cell):
        if cell.server == "atftpd":
            log = os.path.join(self.scratch, "atftpd.log")
            own = [ATFTPD, "--daemon", "--no-fork", "--port", str(PORT), "--user", "root",
                   "--group", "root", "--logfile", log, self.root]
        else:
            own = ["in.tftpd", "-L", "-a", f"0.0.0.0:{PORT}", "-s", self.root, "-c", "-p",
                   "-u", "root"]
        argv = ["nsenter", f"--net={self.ns('s')}", *own]
        self.server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        probe = self.file_of(64 * 1024)
        for _ in range(50):
            if self.server.poll() is not None:
                raise RuntimeError(f"{cell.server} exited at start "
                                   f"(status {self.server.returncode})")
            out = os.path.join(self.local, "probe")
            rc = B.run_group(["nsenter", f"--net={self.ns('s')}", "busybox", "tftp", "-g", "-l",
                              out, "-r", os.path.basename(probe), "127.0.0.1", str(PORT)],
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
            netlab("down", LAB)
        except RuntimeError as e:
            B.log(f"lab: {e}")
        if self.scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)

    # ---- one run

    def run_once(self, cell, c, size, cap):
        """A run dict, or None when it failed."""
        src = self.file_of(size)
        out_dir = os.path.join(self.local, "run")
        shutil.rmtree(out_dir, ignore_errors=True)
        os.mkdir(out_dir)
        local = os.path.join(out_dir, "got.bin")
        host = "127.0.0.1" if cell.loopback else SERVER
        side = "s" if cell.loopback else "c"
        argv = ["nsenter", f"--net={self.ns(side)}", *c.argv(host, local, os.path.basename(src))]
        efile = os.path.join(self.scratch, "stderr.out")
        with open(efile, "w") as err:
            t0 = time.perf_counter()
            rc = B.run_group(argv, env=c.env, cwd=out_dir, stderr=err, timeout=cap)
            wall = time.perf_counter() - t0
        if cap and wall >= cap - 0.05 and rc != 0:
            # Stopped at the cap: how far it got (tftpc's staging file included).
            return {"capped": cap, "done": dir_bytes(out_dir) / size}
        if rc == 0 and os.path.exists(local) and B.same(src, local):
            return {"wall": wall}
        B.log(f"  FAILED {c.name} in {cell.name}: rc={rc} {B.read_text(efile)[-300:]}")
        return None

    # ---- phases

    def cell_clients(self, cell):
        variants = LOSS_VARIANTS if cell.loss else RTT_VARIANTS
        tftpc = self.tool.clients(variants, self.skipped) if self.tool else []
        return tftpc + peers(cell.loss)

    def run_cell(self, cell):
        a = self.a
        netlab("up", LAB, str(cell.rtt))
        self.rtts[cell.name] = {"idle": None if cell.loopback else rtt_of(netlab("rtt", LAB, "20"))}
        netlab("loss", LAB, str(cell.loss))
        self.start_server(cell)
        clients = self.cell_clients(cell)
        self.clients[cell.name] = clients
        reps = a.reps if a.reps else cell.reps
        done = set()  # clients stopped at the cap: one such run is kept
        self.start_ping(cell)
        B.log(f"{cell.name}: {cell.title()}; {reps} runs of {len(clients)} clients")
        try:
            for r in range(reps):
                order = clients[r % len(clients):] + clients[:r % len(clients)]
                for c in order:
                    if c.name in done:
                        continue
                    size = size_for(cell, c.window, c.blksize, a.run_secs)
                    self.sizes[(cell.name, c.name)] = size
                    cap = a.loss_cap if cell.loss and c.name != LOSS_REFERENCE else B.RUN_TIMEOUT
                    key = (cell.name, c.name)
                    for _attempt in range(3):
                        run = self.run_once(cell, c, size, cap)
                        if run:
                            self.results.setdefault(key, []).append(run)
                            if "capped" in run:
                                done.add(c.name)
                            break
                        self.failures[key] = self.failures.get(key, 0) + 1
                line = f"  run {r + 1}:"
                for c in clients:
                    rs = self.results.get((cell.name, c.name), [])
                    if not rs:
                        line += f" {c.name} -;"
                    elif "capped" in rs[-1]:
                        line += f" {c.name} >{rs[-1]['capped']:.0f}s;"
                    else:
                        line += f" {c.name} {rs[-1]['wall']:.2f}s;"
                B.log(line)
        finally:
            self.rtts[cell.name]["load"] = self.stop_ping()
            self.stop_server()
            netlab("down", LAB)

    def go(self):
        a = self.a
        self.started = datetime.datetime.now().astimezone()
        self.setup()
        t0 = time.perf_counter()
        for cell in CELLS:
            if cell.name in a.cells:
                self.cells.append(cell)
                self.run_cell(cell)
        self.secs = time.perf_counter() - t0
        report = Report(self).text()
        with open(a.out, "w") as f:
            f.write(report)
        B.log(f"wrote {a.out}")
        print(report)


# ---------------------------------------------------------------- report

def mbps(size, secs):
    return size / secs / 1e6


class Report:
    def __init__(self, lab):
        self.lab = lab

    def stats(self, cell, name):
        rs = self.lab.results.get((cell.name, name), [])
        if not rs:
            return None
        size = self.lab.sizes[(cell.name, name)]
        walls = [r["wall"] for r in rs if "wall" in r]
        if not walls:
            r = rs[0]
            return {"capped": r["capped"], "done": r["done"], "size": size,
                    "mbps": r["done"] * size / r["capped"] / 1e6, "n": 1}
        # A client that finished once and hit the hang limit later (busybox
        # against a server that resends only on its own clock) has only its
        # finished runs counted.
        med = statistics.median(walls)
        return {"med": med, "min": min(walls), "max": max(walls), "n": len(rs), "size": size,
                "mbps": mbps(size, med)}

    @staticmethod
    def fmt_mbps(s):
        if s is None:
            return "failed"
        x = s["mbps"]
        txt = f"{x:.3g}" if x < 100 else f"{x:.0f}"
        return ("~" if "capped" in s else "") + txt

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
        ref_name = LOSS_REFERENCE if cell.loss else REFERENCE
        clients = self.lab.clients[cell.name]
        st = {c.name: self.stats(cell, c.name) for c in clients}
        ref = st.get(ref_name)
        ratio_head = (f"{ref_name} s / client s" if cell.loss
                      else f"MB/s / {ref_name} MB/s")
        out = [f"| client | file | runs | median s | min-max s | MB/s | {ratio_head} | how |",
               "|---|---:|---:|---:|---:|---:|---:|---|"]
        for c in clients:
            s = st[c.name]
            how = c.note
            if s is None:
                out.append(f"| {c.name} | | 0 | failed | | | | {how} |")
                continue
            size = f"{s['size'] / MIB:g} MiB"
            if "capped" in s:
                med = f"> {s['capped']:.0f}"
                span = f"stopped, {100 * s['done']:.0f}% done"
            else:
                med = f"{s['med']:.3f}"
                span = f"{s['min']:.3f}-{s['max']:.3f}"
            if not ref or c.name == ref_name or "capped" in ref:
                ratio = "-"
            elif cell.loss:
                t = s["capped"] if "capped" in s else s["med"]
                ratio = ("< " if "capped" in s else "") + f"{ref['med'] / t:.2f}"
            else:
                ratio = ("< " if "capped" in s else "") + f"{s['mbps'] / ref['mbps']:.2f}"
            out.append(f"| {c.name} | {size} | {s['n']} | {med} | {span} | {self.fmt_mbps(s)} "
                       f"| {ratio} | {how} |")
            fails = self.lab.failures.get((cell.name, c.name))
            if fails:
                self.lab.notes.append(f"{c.name} in {cell.name}: {fails} failed run(s), repeated.")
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
        return where if cell.server == "atftpd" else f"{where}, {cell.server}"

    def text(self):
        lab, a = self.lab, self.lab.a
        L = [MARKER, "# Delayed and lossy links", ""]
        L.append(f"Generated by `{a.command}` on {lab.started:%Y-%m-%d %H:%M %Z} "
                 f"({lab.secs:.0f} s).")
        L.append("")
        L.append("## Set-up")
        L.append("")
        L.append(f"- Machine: {B.cpu_model()}, {os.cpu_count()} logical CPUs; memory "
                 f"{B.mem_total()}; other builds and tests ran beside it")
        L.append("- Link: two network namespaces, client 192.0.2.1 and server 192.0.2.2, "
                 "joined by `scripts/lib/netlab.sh`: a vde_switch hub on the client's tap "
                 "device and a wirefilter delaying every frame by RTT/2 each way to the "
                 "server's tap; static neighbours. RTT 0 is the server namespace's own "
                 "loopback (client and server both in it).")
        L.append("- Loss: an nftables rule in the input hook of each namespace drops that share "
                 "of the UDP datagrams (`numgen random mod 100`), so each direction loses it.")
        servers = sorted({c.server for c in lab.cells})
        L.append(f"- Server: {'; '.join(SERVERS[s] for s in servers)}; in the server "
                 f"namespace, root on tmpfs, serving downloads; block size {BLKSIZE} for "
                 "every client that can ask for it.")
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
                 "median of the runs is shown (3 runs, 2 at RTT 50 ms, unless `--reps`). "
                 "Every result is compared with `cmp`; a failed run is repeated and noted.")
        L.append(f"- File size: the cell's, except that on a delayed link a client gets about "
                 f"{a.run_secs:g} s worth of round trips at its window (blocks = "
                 f"{a.run_secs:g} s / RTT x window, whole 64 KiB steps): a lock-step run of "
                 "8 MiB at 50 ms would take five minutes. Throughput beyond one round trip "
                 "of set-up does not depend on the size, so MB/s are compared.")
        L.append(f"- Loss cells: every client but {LOSS_REFERENCE}, the reference under loss, "
                 f"is stopped after {a.loss_cap:g} s (`--loss-cap`); a stopped client shows "
                 "\"> cap\" and how much it had, its MB/s (~) the rate until it was "
                 "stopped, and it runs only once.")
        if lab.skipped:
            L.append("- Not measured, the tool lacking their options: "
                     + "; ".join(sorted(lab.skipped)) + ". Their slots are in "
                     "`RTT_VARIANTS` and `LOSS_VARIANTS` of bench/lab.py.")
        rtt_cells = [c for c in lab.cells if not c.loss]
        loss_cells = [c for c in lab.cells if c.loss]
        if rtt_cells:
            L += ["", "## Throughput at a glance, MB/s", ""] + self.glance(rtt_cells)
        if loss_cells:
            L += ["", f"## Under {loss_cells[0].loss}% loss each way, MB/s", ""]
            L += self.glance(loss_cells)
        for cell in lab.cells:
            L += ["", f"## {cell.title()}", ""] + self.cell_table(cell)
        if lab.notes:
            L += ["", "## Notes", ""] + [f"- {n}" for n in lab.notes]
        L.append("")
        return "\n".join(L)


# The line that starts this report in bench/RESULTS.md: `bench/run --save`
# replaces only its own part of the file.
MARKER = "<!-- bench/run --lab: the part below -->"


def splice(tracked, report, part):
    """bench/RESULTS.md with one part replaced by report: 'lab' is from
    MARKER on, 'loopback' everything before it."""
    old = B.read_text(tracked) if os.path.exists(tracked) else ""
    old = "" if old == "?" else old
    head, sep, tail = old.partition(MARKER)
    tail = sep + tail if sep else ""
    if part == "lab":
        return head.rstrip("\n") + ("\n\n" if head.strip() else "") + report.strip("\n") + "\n"
    return report.rstrip("\n") + "\n" + ("\n" + tail.strip("\n") + "\n" if tail else "")


# ---------------------------------------------------------------- main

def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tftpc", help="path of the tftpc binary (omit: peers only)")
    p.add_argument("--cells", default=",".join(c.name for c in CELLS if c.default),
                   help="comma-separated, of: " + ", ".join(c.name for c in CELLS)
                        + " (default: all but loss0-intftpd)")
    p.add_argument("--reps", type=int, default=0, help="runs per client (default: the cell's)")
    p.add_argument("--run-secs", type=float, default=6,
                   help="round trips' worth a run gets on a delayed link (default 6 s)")
    p.add_argument("--loss-cap", type=float, default=20,
                   help=f"seconds before a client other than {LOSS_REFERENCE} is stopped in "
                        "a loss cell (default 20)")
    p.add_argument("--out", required=False, default=os.path.join(tempfile.gettempdir(), "LAB.md"))
    p.add_argument("--command", default="bench/run --lab")
    p.add_argument("--splice", nargs=3, metavar=("PART", "REPORT", "TRACKED"),
                   help="write TRACKED with its PART (lab or loopback) replaced by REPORT, and stop")
    a = p.parse_args()
    if a.splice:
        part, report, tracked = a.splice
        if part not in ("lab", "loopback"):
            p.error("--splice PART is lab or loopback")
        text = splice(tracked, B.read_text(report), part)
        with open(tracked, "w") as f:
            f.write(text)
        return 0
    a.cells = [x.strip() for x in a.cells.split(",") if x.strip()]
    unknown = [x for x in a.cells if x not in {c.name for c in CELLS}]
    if unknown:
        p.error(f"unknown cell(s): {', '.join(unknown)}")
    if os.geteuid() != 0:
        p.error("the lab needs root (network namespaces)")
    if not os.access(ATFTPD, os.X_OK):
        p.error(f"{ATFTPD} is missing (scripts/lib/deps.sh unpacks it)")

    return B.run_to_end(Lab(a), "lab")


if __name__ == "__main__":
    sys.exit(main())

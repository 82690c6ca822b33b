#!/usr/bin/env python3
"""Side-by-side backup benchmark: zudurivi against restic, borg, rsync and the
copy/scan floors, on one generated tree.  Started by bench/run.sh, which
installs the tools and builds zudurivi first; see bench/README.md.

Every round runs every tool's whole sequence of workloads on a fresh
repository, the tools in a different order each round, so that a drift of
the machine spreads over all tools.  The file cache is filled again right
before every timed step: every file whose contents the step reads (the
tree, the tool's repository) is read back, and the trees whose entries it
only looks at are walked.  Only what the step uses:
at 1 000 000 files the whole work directory is larger than the memory, and
reading it all would push the step's own input out of the cache.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

WORKLOADS = [
    ("first", "first backup"),
    ("unchanged", "unchanged second backup"),
    ("changed", "backup after touching 1% of the files"),
    ("restore", "full restore into an empty directory"),
    ("restore_over", "restore over an identical tree"),
    ("remove", "remove the oldest of 3 snapshots, with cleanup"),
]
TOOLS = ["zudurivi", "restic", "borg", "rsync", "floor"]

FLOOR_WHAT = {
    "first": "cp -a",
    "unchanged": "lstat walk",
    "changed": "lstat walk + cp -a of the touched files",
    "restore": "cp -a",
    "restore_over": "lstat walk of the target",
}

# GNU time: wall, user, system, peak resident KiB.
TIME_FORMAT = "%e %U %S %M"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(msg):
    print("[bench %s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=isinstance(cmd, str), check=True, **kw)


def rmtree(path, overhead=None):
    """Removes a tree with several rm processes at once (one unlink at a time
    is what makes removing a 200 000-file tree take half a minute)."""
    started = time.monotonic()
    if os.path.lexists(path):
        qp = q(path)
        spread = ("find %s -mindepth 2 -maxdepth 2 -print0 2>/dev/null | "
                  "xargs -0 -r -n 16 -P 8 rm -rf 2>/dev/null; rm -rf %s 2>/dev/null" % (qp, qp))
        subprocess.run(["sh", "-c", spread])
        if os.path.lexists(path):  # restic makes read-only pack directories
            sh(["chmod", "-R", "u+rwx", path])
            shutil.rmtree(path)
    if overhead is not None:
        overhead["cleanup"] += time.monotonic() - started


def proc_cpu(pid):
    """User and system CPU seconds of a running process, all threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class ThreadSwitchCounter:
    """Counts the voluntary context switches of every thread of a process
    while it runs.  Threads that end take their counts with them from /proc,
    so the threads are sampled every 50 ms and each one's last value kept."""

    def __init__(self, pid):
        self.pid = pid
        self.first = self.read()
        self.last = dict(self.first)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def read(self):
        seen = {}
        try:
            tids = os.listdir("/proc/%d/task" % self.pid)
        except OSError:
            return seen
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/status" % (self.pid, tid)) as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            seen[tid] = int(line.split()[1])
            except OSError:
                pass  # the thread ended meanwhile
        return seen

    def loop(self):
        while not self.stop.wait(0.05):
            self.last.update(self.read())

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.last.update(self.read())
        return sum(v - self.first.get(tid, 0) for tid, v in self.last.items())


def reset_peak_rss(pid):
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass  # older kernels or no permission: the peak then covers the round


class Bench:
    def __init__(self, args):
        self.a = args
        self.work = os.path.abspath(args.work)
        self.tree = os.path.join(self.work, "tree")
        self.manifest = os.path.join(self.work, "tree.manifest")
        self.touched = os.path.join(self.work, "touched.list")
        self.tmp = os.path.join(self.work, "tmp")
        self.build = os.path.abspath(args.build)
        self.results = {w: {t: [] for t in args.tools} for w, _ in WORKLOADS}
        self.env = dict(os.environ)
        self.env["TMPDIR"] = self.tmp
        self.env.setdefault("RESTIC_PASSWORD", "zudurivi-bench")
        self.env.setdefault("BORG_PASSPHRASE", "")
        self.server_pid = None
        self.overhead = {"warm": 0.0, "cleanup": 0.0}

    # ---- helpers -------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def warm(self, reads=None, looks=()):
        """Reads back every file of `reads` (names in the work directory; all
        of it when None) and walks the entries of `looks` (trees whose
        contents the step does not read, only their names and status), so
        that the timed step finds them in the caches."""
        started = time.monotonic()
        def existing(names):
            return [q(self.path(n)) for n in names if os.path.exists(self.path(n))]
        reads = existing(reads) if reads is not None else [q(self.work)]
        if reads:
            sh("find %s -type f -print0 | xargs -0 -r -n 4096 -P 2 cat >/dev/null" %
               " ".join(reads))
        looks = existing(looks)
        if looks:
            sh("find %s -printf '%%s %%T@\\n' >/dev/null" % " ".join(looks))
        self.overhead["warm"] += time.monotonic() - started

    def timed(self, cmd, env=None, cwd=None):
        tfile = self.path("time.out")
        full = ["/usr/bin/time", "-o", tfile, "-f", TIME_FORMAT] + cmd
        started = time.monotonic()
        p = subprocess.run(full, env=env or self.env, cwd=cwd, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        wall = time.monotonic() - started
        if p.returncode != 0:
            sys.stderr.write(p.stdout + p.stderr)
            raise SystemExit("bench: command failed (%d): %s" % (p.returncode, " ".join(cmd)))
        with open(tfile) as f:
            last = f.read().strip().splitlines()[-1].split()
        return {"wall": wall, "user": float(last[1]), "sys": float(last[2]),
                "rss_kib": int(last[3]), "stdout": p.stdout}

    # ---- tree ----------------------------------------------------------

    def generate(self):
        rmtree(self.work)
        os.makedirs(self.tmp)
        log("generating the tree (%d files, %d x %d MiB, seed %d)" %
            (self.a.files, self.a.large, self.a.large_mib, self.a.seed))
        sh([sys.executable, os.path.join(HERE, "gen_tree.py"), "generate",
            "--out", self.tree, "--manifest", self.manifest, "--seed", str(self.a.seed),
            "--files", str(self.a.files), "--large", str(self.a.large),
            "--large-size", str(self.a.large_mib << 20)])
        out = subprocess.run(["du", "-sb", self.tree], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
        self.tree_bytes = int(out.split()[0])
        self.tree_dirs = int(subprocess.run("find %s -type d | wc -l" % q(self.tree), shell=True,
                                            stdout=subprocess.PIPE, text=True).stdout)

    def touch(self, seed):
        sh([sys.executable, os.path.join(HERE, "gen_tree.py"), "touch",
            "--manifest", self.manifest, "--root", self.tree, "--percent",
            str(self.a.touch_percent), "--seed", str(seed), "--list", self.touched],
           stdout=subprocess.DEVNULL)

    # ---- zudurivi ------------------------------------------------------

    def zud_start(self):
        root = self.path("zroot")
        for d in ["var/run/dozorurur", "var/run/duduririz5/logs", "tmp/dozorurur",
                  "var/lib/dozorurur"]:
            os.makedirs(os.path.join(root, d), exist_ok=True)
        self.env["ZUDURIVI_ROOT"] = root
        os.makedirs(self.path("zdest"), exist_ok=True)
        out = subprocess.run([os.path.join(REPO, "tests/phpt/lib/start_server.sh"),
                              self.build, root], env=self.env, stdout=subprocess.PIPE,
                             text=True, check=True).stdout
        self.server_pid = int(out.strip())

    def zud_stop(self):
        if self.server_pid:
            subprocess.run([os.path.join(REPO, "tests/phpt/lib/stop_server.sh"),
                            str(self.server_pid)])
            self.server_pid = None
        self.env.pop("ZUDURIVI_ROOT", None)

    def zud_cmd(self, op, snap, **kw):
        cmd = ["php", "-n", "-d", "extension=%s/ext/zudurivi.so" % self.build,
               os.path.join(HERE, "zud_workload.php"), "--op=" + op,
               "--plugin=%s/plugins/local/libzudurivi_local.so" % self.build,
               "--dest=" + self.path("zdest"), "--ws=" + self.path("zws"),
               "--snap=" + snap, "--threads=%d" % self.a.threads,
               "--queue=%d" % self.a.queue]
        cmd += ["--%s=%s" % (k, v) for k, v in kw.items()]
        return cmd

    def zud_timed(self, cmd):
        pid = self.server_pid
        reset_peak_rss(pid)
        u0, s0 = proc_cpu(pid)
        switches = ThreadSwitchCounter(pid)
        r = self.timed(cmd)
        u1, s1 = proc_cpu(pid)
        r["srv_user"], r["srv_sys"] = u1 - u0, s1 - s0
        r["srv_vcsw"] = switches.finish()
        r["srv_rss_kib"] = proc_status(pid, "VmHWM")
        inner = json.loads(r["stdout"].strip().splitlines()[-1])
        r["php_vcsw"] = inner["vol_ctx_switches"]
        r["call_seconds"] = inner["seconds"]
        return r

    def seq_zudurivi(self, step):
        tree, target = self.tree, self.path("restore")
        self.zud_start()
        try:
            backup = dict(reads=["tree", "zroot"], looks=["zdest"])
            step("first", lambda: self.zud_timed(self.zud_cmd("backup", "snap.0001", source=tree)),
                 **backup)
            step("unchanged", lambda: self.zud_timed(self.zud_cmd("backup", "snap.0002", source=tree)),
                 **backup)
            step("changed", lambda: self.zud_timed(self.zud_cmd("backup", "snap.0003", source=tree)),
                 touch=True, **backup)
            step("restore", lambda: self.zud_timed(self.zud_cmd("restore", "snap.0003", target=target)),
                 reads=["zroot", "zdest"])
            step("restore_over",
                 lambda: self.zud_timed(self.zud_cmd("restore", "snap.0003", target=target)),
                 reads=["zroot"], looks=["zdest", "restore"])
            step("remove", lambda: self.zud_timed(self.zud_cmd("remove", "snap.0001")),
                 reads=["zroot"], looks=["zdest"])
        finally:
            self.zud_stop()
            for d in ["zroot", "zdest", "zws", "restore"]:
                rmtree(self.path(d), self.overhead)

    # ---- restic --------------------------------------------------------

    def seq_restic(self, step):
        env = dict(self.env, RESTIC_REPOSITORY=self.path("restic-repo"),
                   RESTIC_CACHE_DIR=self.path("restic-cache"))
        target = self.path("restore")
        os.makedirs(target)

        def run(*cmd):
            return lambda: self.timed(list(cmd), env=env, cwd=self.work)

        # restic cannot store without encryption; no compression is its fastest mode.
        backup = ["restic", "--compression", "off", "backup", "-q", "tree"]
        try:
            repo = ["restic-repo", "restic-cache"]
            step("first", run("sh", "-c", "restic init -q >/dev/null && exec " + " ".join(backup)),
                 reads=["tree"] + repo)
            step("unchanged", run(*backup), reads=["tree"] + repo)
            step("changed", run(*backup), touch=True, reads=["tree"] + repo)
            step("restore", run("restic", "restore", "-q", "latest", "--target", target),
                 reads=repo)
            step("restore_over", run("restic", "restore", "-q", "latest", "--target", target),
                 reads=repo + ["restore"])
            step("remove", run("restic", "forget", "-q", "--keep-last", "2", "--prune"),
                 reads=repo)
        finally:
            for d in ["restic-repo", "restic-cache", "restore"]:
                rmtree(self.path(d), self.overhead)

    # ---- borg ----------------------------------------------------------

    def seq_borg(self, step):
        home = self.path("borg-home")
        env = dict(self.env, BORG_REPO=self.path("borg-repo"), BORG_BASE_DIR=home,
                   BORG_CACHE_DIR=os.path.join(home, "cache"),
                   BORG_CONFIG_DIR=os.path.join(home, "config"),
                   BORG_SECURITY_DIR=os.path.join(home, "security"),
                   BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK="yes")
        target = self.path("restore")
        os.makedirs(target)

        def run(*cmd, cwd=self.work):
            return lambda: self.timed(list(cmd), env=env, cwd=cwd)

        def create(name):
            return ["borg", "create", "--compression", "none", "::" + name, "tree"]

        try:
            repo = ["borg-repo", "borg-home"]
            step("first", run("sh", "-c", "borg init -e none && exec " + " ".join(create("s1"))),
                 reads=["tree"] + repo)
            step("unchanged", run(*create("s2")), reads=["tree"] + repo)
            step("changed", run(*create("s3")), touch=True, reads=["tree"] + repo)
            step("restore", run("borg", "extract", "::s3", cwd=target), reads=repo)
            step("restore_over", run("borg", "extract", "::s3", cwd=target),
                 reads=repo + ["restore"])
            step("remove", run("sh", "-c", "borg prune --keep-last 2 && exec borg compact"),
                 reads=repo)
        finally:
            for d in ["borg-repo", "borg-home", "restore"]:
                rmtree(self.path(d), self.overhead)

    # ---- rsync and the floors ------------------------------------------

    def seq_rsync(self, step):
        copy, target = self.path("rsync-copy"), self.path("restore")

        def run(*cmd):
            return lambda: self.timed(list(cmd))

        try:
            backup = dict(reads=["tree"], looks=["rsync-copy"])
            step("first", run("rsync", "-a", self.tree + "/", copy + "/"), **backup)
            step("unchanged", run("rsync", "-a", self.tree + "/", copy + "/"), **backup)
            step("changed", run("rsync", "-a", self.tree + "/", copy + "/"), touch=True, **backup)
            step("restore", run("rsync", "-a", copy + "/", target + "/"), reads=["rsync-copy"])
            step("restore_over", run("rsync", "-a", copy + "/", target + "/"), reads=[],
                 looks=["rsync-copy", "restore"])
        finally:
            for d in ["rsync-copy", "restore"]:
                rmtree(self.path(d), self.overhead)

    def seq_floor(self, step):
        copy, target = self.path("floor-copy"), self.path("restore")
        # A bare walk that stats every entry without following links.
        walk = "find %s -printf '%%s %%T@\\n' >/dev/null"

        def run(script):
            return lambda: self.timed(["sh", "-c", script])

        try:
            step("first", run("cp -a %s %s" % (q(self.tree), q(copy))), reads=["tree"])
            step("unchanged", run(walk % q(self.tree)), reads=["tree"])
            step("changed", run((walk % q(self.tree)) + " && cd %s && xargs -0 -a %s cp -a "
                                "--parents -t %s" % (q(self.tree), q(self.touched), q(copy))),
                 touch=True, reads=["tree"], looks=["floor-copy"])
            step("restore", run("cp -a %s %s" % (q(copy), q(target))), reads=["floor-copy"])
            step("restore_over", run(walk % q(target)), reads=[], looks=["restore"])
        finally:
            for d in ["floor-copy", "restore"]:
                rmtree(self.path(d), self.overhead)

    # ---- rounds --------------------------------------------------------

    def run_rounds(self):
        tools = list(self.a.tools)
        for rnd in range(1, self.a.runs + 1):
            shift = (rnd - 1) % len(tools)
            order = tools[shift:] + tools[:shift]
            log("round %d of %d: %s" % (rnd, self.a.runs, ", ".join(order)))
            for tool in order:
                def step(workload, fn, touch=False, reads=None, looks=(), tool=tool, rnd=rnd):
                    if touch:
                        self.touch(seed=rnd)
                    self.warm(reads, looks)
                    r = fn()
                    r.pop("stdout", None)
                    self.results[workload][tool].append(r)
                    log("  %-8s %-13s %8.2f s" % (tool, workload, r["wall"]))
                getattr(self, "seq_" + tool)(step)
                self.save_raw()
            log("so far: %.0f s reading the work directory back, %.0f s removing trees" %
                (self.overhead["warm"], self.overhead["cleanup"]))

    def save_raw(self):
        with open(self.path("raw.json"), "w") as f:
            json.dump(self.results, f, indent=1)

    # ---- profile -------------------------------------------------------

    def profile(self):
        """Profiles one unchanged backup: perf on the PHP process and on
        dozorurur at the same time, then a separate strace pass that only
        counts system calls.  Returns the text of the closing note."""
        tree = self.tree
        prof = self.path("profile")
        os.makedirs(prof, exist_ok=True)
        notes = {}
        self.zud_start()
        try:
            self.warm()
            self.timed(self.zud_cmd("backup", "snap.0001", source=tree))
            # Timed, unprofiled reference run.
            self.warm()
            ref = self.zud_timed(self.zud_cmd("backup", "snap.0002", source=tree))
            notes["ref"] = ref
            if self.a.profile == "perf":
                self.warm()
                srv = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-g", "-p",
                                        str(self.server_pid), "-o",
                                        os.path.join(prof, "server.data")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1.0)
                self.timed(["perf", "record", "-q", "-F", "999", "-g", "-o",
                            os.path.join(prof, "php.data"), "--"] +
                           self.zud_cmd("backup", "snap.0003", source=tree))
                srv.send_signal(signal.SIGINT)
                srv.wait()
                notes["php_dso"] = perf_report(os.path.join(prof, "php.data"), "dso", 8)
                notes["php_sym"] = perf_report(os.path.join(prof, "php.data"), "dso,sym", 14)
                notes["srv_dso"] = perf_report(os.path.join(prof, "server.data"), "dso", 8)
                notes["srv_sym"] = perf_report(os.path.join(prof, "server.data"), "dso,sym", 14)
            # System call counts of both processes (strace slows them; counts only).
            self.warm()
            srv = subprocess.Popen(["strace", "-c", "-f", "-p", str(self.server_pid), "-o",
                                    os.path.join(prof, "server.strace")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            self.timed(["strace", "-c", "-f", "-o", os.path.join(prof, "php.strace")] +
                       self.zud_cmd("backup", "snap.0004", source=tree))
            srv.send_signal(signal.SIGINT)
            srv.wait()
            notes["php_sys"] = strace_counts(os.path.join(prof, "php.strace"))
            notes["srv_sys"] = strace_counts(os.path.join(prof, "server.strace"))
        finally:
            self.zud_stop()
            for d in ["zroot", "zdest", "zws"]:
                rmtree(self.path(d), self.overhead)
        return notes


def q(s):
    return "'" + s.replace("'", "'\\''") + "'"


def perf_report(data, sort, top):
    out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                          "--sort", sort, "-g", "none", "--percent-limit", "0.5"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(.*)$", line)
        if m:
            rows.append((float(m.group(1)), " ".join(m.group(2).split())))
    return rows[:top]


def strace_counts(path):
    """{syscall: (calls, seconds)} from an strace -c summary."""
    res = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
                    res[parts[-1]] = (int(parts[3]), float(parts[1]))
    except OSError:
        pass
    return res


# ---- report --------------------------------------------------------------

def med(rs, key):
    return statistics.median(r[key] for r in rs) if rs else None


def fmt(v, spec="%.2f"):
    return "—" if v is None else spec % v


def tool_versions():
    def first_line(cmd):
        try:
            return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True).stdout.splitlines()[0].strip()
        except (OSError, IndexError):
            return "?"
    return [first_line(["restic", "version"]), first_line(["borg", "--version"]),
            first_line(["rsync", "--version"]), first_line(["cp", "--version"]),
            first_line(["php", "-v"])]


def report(b, notes, started, finished):
    a = b.a
    cores = os.cpu_count()
    lines = []
    w = lines.append
    w("# zudurivi backup benchmark — %s, %d cores" % (finished.strftime("%Y-%m-%d"), cores))
    w("")
    mem_gib = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    w("- Machine: %d cores, %.1f GiB RAM, %s %s; run %s to %s (%.0f min)." % (
        cores, mem_gib, platform.system(), platform.release(),
        started.strftime("%H:%M"), finished.strftime("%H:%M"),
        (finished - started).total_seconds() / 60))
    w("- Of the run time, %.0f s went to reading the steps' files back before the timed "
      "steps and %.0f s to removing repositories and restored trees between tools." % (
          b.overhead["warm"], b.overhead["cleanup"]))
    w("- Tree: %d small and medium files + %d × %d MiB, %d directories, %.2f GB "
      "(seed %d); %g%% of the files touched for the third backup." % (
          a.files, a.large, a.large_mib, b.tree_dirs, b.tree_bytes / 1e9, a.seed,
          a.touch_percent))
    if a.runs == 1:
        rounds = ("One round (pass --runs N for medians): every tool runs its whole sequence "
                  "on a fresh repository.")
    else:
        rounds = ("Median of %d rounds; in each round every tool runs its whole sequence on a "
                  "fresh repository, the order of the tools rotating from round to round." %
                  a.runs)
    w("- " + rounds + " Right before every timed step, every file whose contents the step "
      "reads (the tree, the tool's repository) is read back into the cache, and the trees "
      "whose entries it only looks at (a backup's destination, the target of a restore over "
      "an identical tree) are walked.")
    w("- zudurivi: `plugins/local`, %d threads, queue %d, a fresh `dozorurur` per round. "
      "restic: `--compression off` (it cannot store without encryption), timings include "
      "its key setup in `init` (first backup) and repository unlocking (every command). "
      "borg: `init -e none`, `--compression none`; removal is `prune` + `compact`. "
      "rsync: `rsync -a` into a directory (restore: back from it)." % (a.threads, a.queue))
    w("- Versions: " + "; ".join(tool_versions()) + ".")
    w("")
    w("Ratio columns: `×zud` is the tool's median divided by zudurivi's (above 1: slower "
      "than zudurivi); `zud/floor` is zudurivi's median divided by the floor's. Peak RSS is "
      "GNU time's maximum resident size of the command (for zudurivi: the PHP process; "
      "`dozorurur` is its own column). CPU is user + system seconds.")
    w("")
    w("| workload | tool | median s | runs s | ×zud | zud/floor | peak RSS MiB | CPU s | "
      "PHP CPU s | dozorurur CPU s | dozorurur peak MiB |")
    w("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for wl, title in WORKLOADS:
        zud = b.results[wl].get("zudurivi", [])
        zmed = med(zud, "wall")
        floor = b.results[wl].get("floor", [])
        fmed = med(floor, "wall")
        first_row = True
        for tool in a.tools:
            rs = b.results[wl][tool]
            if not rs:
                continue
            m = med(rs, "wall")
            name = tool if tool != "floor" else "floor: " + FLOOR_WHAT[wl]
            ratio = (m / zmed) if zmed else None
            zf = (zmed / fmed) if (tool == "zudurivi" and fmed) else None
            cpu = statistics.median(r["user"] + r["sys"] for r in rs)
            row = [title if first_row else "", name, fmt(m),
                   " ".join("%.2f" % r["wall"] for r in rs), fmt(ratio), fmt(zf),
                   fmt(statistics.median(r["rss_kib"] for r in rs) / 1024, "%.0f"), fmt(cpu)]
            if tool == "zudurivi":
                row += [fmt(cpu), fmt(statistics.median(r["srv_user"] + r["srv_sys"] for r in rs)),
                        fmt(statistics.median(r["srv_rss_kib"] for r in rs) / 1024, "%.0f")]
            else:
                row += ["", "", ""]
            w("| " + " | ".join(row) + " |")
            first_row = False
    w("")
    zs = {wl: med(b.results[wl].get("zudurivi", []), "wall") for wl, _ in WORKLOADS}
    rs_ = {wl: med(b.results[wl].get("restic", []), "wall") for wl, _ in WORKLOADS}
    cps = {wl: med(b.results[wl].get("floor", []), "wall") for wl, _ in WORKLOADS}
    w("## Against the targets")
    w("")
    if zs["unchanged"] and rs_["unchanged"]:
        w("- Unchanged backup at least twice as fast as restic: zudurivi %.2f s, restic %.2f s "
          "(restic / zudurivi = %.2f; target ≥ 2): %s." % (
              zs["unchanged"], rs_["unchanged"], rs_["unchanged"] / zs["unchanged"],
              "met" if rs_["unchanged"] >= 2 * zs["unchanged"] else "not met"))
    for wl in ("first", "restore"):
        if zs[wl] and cps[wl]:
            w("- %s no slower than cp -a: zudurivi %.2f s, cp -a %.2f s (×%.2f): %s." % (
                dict(WORKLOADS)[wl].capitalize(), zs[wl], cps[wl], zs[wl] / cps[wl],
                "met" if zs[wl] <= cps[wl] else "not met"))
    w("")
    w(closing_note(b, notes))
    return "\n".join(lines) + "\n"


def closing_note(b, notes):
    lines = ["## Where the time goes: zudurivi's unchanged backup", ""]
    w = lines.append
    ref = notes.get("ref")
    n = b.a.files + b.a.large
    if ref:
        php_cpu = ref["user"] + ref["sys"]
        srv_cpu = ref["srv_user"] + ref["srv_sys"]
        w("One unchanged backup of %d files took %.2f s of wall time (%.0f µs a file). The PHP "
          "process used %.2f s of CPU (user %.2f, system %.2f), `dozorurur` %.2f s (user %.2f, "
          "system %.2f); the PHP process switched context voluntarily %d times (%.1f a file), "
          "`dozorurur` %d times. Wall time not covered by either process's CPU: %.2f s (when "
          "it is small, the two processes take turns rather than work at once: the client "
          "waits for a round of replies while the server works, and the other way round)." % (
              n, ref["wall"], ref["wall"] / n * 1e6, php_cpu, ref["user"], ref["sys"], srv_cpu,
              ref["srv_user"], ref["srv_sys"], ref["php_vcsw"], ref["php_vcsw"] / n,
              ref["srv_vcsw"], max(0.0, ref["wall"] - php_cpu - srv_cpu)))
        w("")
    for key, who in (("php_sys", "PHP process"), ("srv_sys", "dozorurur")):
        counts = notes.get(key)
        if counts:
            top = sorted(counts.items(), key=lambda kv: -kv[1][0])[:6]
            w("System calls of the %s (strace -c, separate run): " % who + ", ".join(
                "%s %d (%.1f a file)" % (name, calls, calls / n) for name, (calls, _) in top) + ".")
            w("")
    for key, who in (("php_dso", "PHP process, by object"), ("php_sym", "PHP process, by symbol"),
                     ("srv_dso", "dozorurur, by object"), ("srv_sym", "dozorurur, by symbol")):
        rows = notes.get(key)
        if rows:
            w("perf, %s (self time, share of the process's samples):" % who)
            w("")
            w("```")
            for pct, what in rows:
                w("%6.2f%%  %s" % (pct, what))
            w("```")
            w("")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--work", default=os.environ.get("ZUD_BENCH_DIR") or "/tmp/zudurivi-bench")
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--files", type=int, default=200000)
    p.add_argument("--large", type=int, default=3)
    p.add_argument("--large-mib", type=int, default=300)
    p.add_argument("--seed", type=int, default=20261218)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--queue", type=int, default=128)
    p.add_argument("--touch-percent", type=float, default=1.0)
    p.add_argument("--tools", default=",".join(TOOLS))
    p.add_argument("--profile", choices=["perf", "none"], default="perf")
    p.add_argument("--results", default=os.path.join(HERE, "results"))
    p.add_argument("--keep", action="store_true", help="leave the work directory in place")
    a = p.parse_args()
    a.tools = [t for t in a.tools.split(",") if t]
    for t in a.tools:
        if t not in TOOLS:
            p.error("unknown tool %s" % t)

    # Tree + one repository + one restored tree at a time, with a margin.
    estimate = a.files * 13800 + a.large * (a.large_mib << 20)
    os.makedirs(a.work, exist_ok=True)
    st = os.statvfs(a.work)
    free = st.f_bavail * st.f_frsize
    if free < 3.3 * estimate:
        raise SystemExit("bench: %s has %.1f GB free; this tree needs about %.1f GB" % (
            a.work, free / 1e9, 3.3 * estimate / 1e9))

    b = Bench(a)
    started = datetime.datetime.now()
    try:
        b.generate()
        b.run_rounds()
        notes = b.profile() if "zudurivi" in a.tools and a.profile != "none" else {}
        finished = datetime.datetime.now()
        text = report(b, notes, started, finished)
        os.makedirs(a.results, exist_ok=True)
        out = os.path.join(a.results, "%s-%dc.md" % (finished.strftime("%Y-%m-%d"), os.cpu_count()))
        with open(out, "w") as f:
            f.write(text)
        print()
        print(text)
        log("written to %s" % out)
    finally:
        b.zud_stop()
        if not a.keep:
            rmtree(b.work)


if __name__ == "__main__":
    main()

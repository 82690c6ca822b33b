#!/usr/bin/env python3
"""Bytes a first backup makes a disk write, counted by the disk itself.

Every measured step runs on fresh ext4 file systems in loop-mounted image
files: the destination store, the index server's root (its data directory,
journal and socket) and the PHP workspace.  The figures are the sectors
written that /sys/block/loopN/stat counts from just before the step to after
its final syncfs, and again after unmounting (which writes what is left), so
nothing else on the machine is counted and nothing of the step escapes.

The floor is `cp -a` of the same tree onto a file system of the same size.
The source tree stays outside the images (reading it writes nothing there).

  bench/bytes_written.py --build build [--build-b OTHER] [--files N]
      [--large N] [--large-mib M] [--journal on,off] [--runs N]
      [--layout combined,split] [--work DIR] [--keep-tree]

--layout combined: destination, server root and workspace share one file
  system, as on a host that backs up to a local disk (the headline figure).
--layout split: each on a file system of its own, so each one's bytes are
  counted apart (the attribution).
--build-b: a second build measured the same way, the two alternating; the
  table then shows both and their ratio.

The destination's bytes are further split from its final state: the data
blocks of the stored contents (written once each), the blocks that hold
metadata at the end (directories, used inode-table blocks, bitmaps,
descriptors), the journal's own writes (jbd2's count of logged blocks), and
the rest, which is metadata written more than once.

Needs root (mkfs, losetup, mount).  Leaves nothing mounted or attached.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SECTOR = 512


def log(msg):
    print("[bytes %s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def out(cmd):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout


# ---- one loop-mounted file system ---------------------------------------------


class LoopFs:
    """An ext4 image made afresh, attached to a loop device and mounted.
    Its inode tables and journal are written out by mkfs, so no lazy
    initialisation writes behind the measurement's back."""

    def __init__(self, image, mnt, size, journal):
        self.image, self.mnt = image, mnt
        if os.path.exists(image):
            os.unlink(image)
        with open(image, "wb") as f:
            f.truncate(size)
        feats = [] if journal else ["-O", "^has_journal"]
        run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"] + feats +
            [image])
        self.dev = self.attach()
        self.name = os.path.basename(self.dev)
        self.mounted = False
        os.makedirs(mnt, exist_ok=True)
        try:
            run(["mount", "-o", "noatime", self.dev, mnt])
        except subprocess.CalledProcessError:
            self.close()
            raise
        self.mounted = True

    def attach(self):
        for flags in (["--direct-io=on"], []):
            p = subprocess.run(["losetup", "-f", "--show"] + flags + [self.image],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if p.returncode == 0:
                return p.stdout.strip()
        raise SystemExit("bytes: losetup failed: " + p.stderr.strip())

    def written(self):
        """Bytes written to the device since it was attached."""
        with open("/sys/block/%s/stat" % self.name) as f:
            return int(f.read().split()[6]) * SECTOR

    def sync(self):
        run(["sync", "-f", self.mnt])

    def journal_blocks(self):
        """Blocks jbd2 logged (the journal's own writes), 0 without a journal."""
        for entry in os.listdir("/proc/fs/jbd2") if os.path.isdir("/proc/fs/jbd2") else []:
            if entry.startswith(self.name + "-"):
                with open("/proc/fs/jbd2/%s/info" % entry) as f:
                    text = f.read()
                tx = int(re.search(r"^(\d+) transactions", text, re.M).group(1))
                per = int(re.search(r"(\d+) blocks per transaction", text).group(1))
                logged = re.search(r"(\d+) logged blocks per transaction", text)
                return tx * int(logged.group(1) if logged else per)
        return 0

    def unmount(self):
        if self.mounted:
            run(["umount", self.mnt])
            self.mounted = False

    def close(self):
        self.unmount()
        subprocess.run(["losetup", "-d", self.dev])
        os.unlink(self.image)


def final_metadata(image):
    """Blocks that hold metadata in the unmounted file system's final state:
    used inode-table blocks, bitmaps and group descriptors of the groups in
    use, and every directory's blocks (counted by the caller)."""
    text = subprocess.run(["dumpe2fs", image], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, check=True).stdout
    head = dict(re.findall(r"^([A-Za-z ]+):\s+(.*)$", text.split("\n\n")[0], re.M))
    inode_size = int(head["Inode size"])
    block = int(head["Block size"])
    per_group = int(head["Inodes per group"])
    itable, bitmaps, groups = 0, 0, 0
    for m in re.finditer(r"(\d+) free inodes", text):
        used = per_group - int(m.group(1))
        if used > 0:
            groups += 1
            itable += -(-used * inode_size // block)
            bitmaps += 2
    return {"itable": itable * block, "bitmaps": bitmaps * block, "groups": groups}


def written_extent_bytes(path):
    """Bytes of the file's extents that hold written data (preallocated,
    never written ones left out), read with filefrag after a sync."""
    text = subprocess.run(["filefrag", "-v", path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout
    m = re.search(r"blocks of (\d+) bytes", text)
    block = int(m.group(1)) if m else 4096
    total = 0
    for line in text.splitlines():
        f = re.match(r"\s*\d+:\s+\d+\.\.\s*\d+:\s+\d+\.\.\s*\d+:\s+(\d+):(.*)$", line)
        if f and "unwritten" not in f.group(2):
            total += int(f.group(1)) * block
    return total


def index_files(data_dir):
    """Written bytes of the index server's journal files and of its tables."""
    log_bytes = table_bytes = 0
    for name in os.listdir(data_dir):
        full = os.path.join(data_dir, name)
        if not os.path.isfile(full):
            continue
        n = written_extent_bytes(full)
        if name.startswith("WiredTigerLog") or name.startswith("WiredTigerPreplog"):
            log_bytes += n
        else:
            table_bytes += n
    return log_bytes, table_bytes


def dir_and_file_bytes(root):
    """Allocated bytes of the directories and of the regular files below root."""
    dirs = files = 0
    for top, dnames, fnames in os.walk(root):
        dirs += os.lstat(top).st_blocks * 512
        for n in fnames:
            st = os.lstat(os.path.join(top, n))
            files += st.st_blocks * 512
    return dirs, files


# ---- the steps -----------------------------------------------------------------


class Bench:
    def __init__(self, a):
        self.a = a
        self.work = os.path.abspath(a.work)
        self.tree = a.tree or os.path.join(self.work, "tree")
        self.size = None

    def path(self, *p):
        return os.path.join(self.work, *p)

    def generate(self):
        if self.a.tree:
            return
        if os.path.isdir(self.tree):
            log("using the tree already at %s" % self.tree)
            return
        log("generating %d files + %d x %d MiB" % (self.a.files, self.a.large, self.a.large_mib))
        run([sys.executable, os.path.join(HERE, "gen_tree.py"), "generate", "--out", self.tree,
             "--manifest", self.path("tree.manifest"), "--seed", str(self.a.seed),
             "--files", str(self.a.files), "--large", str(self.a.large),
             "--large-size", str(self.a.large_mib << 20)], stdout=subprocess.DEVNULL)

    def measure_tree(self):
        self.apparent = int(out(["du", "-sb", self.tree]).split()[0])
        self.allocated = int(out(["du", "-s", "--block-size=1", self.tree]).split()[0])
        self.entries = int(out(["sh", "-c", "find '%s' | wc -l" % self.tree]))
        # Room for the tree, the server's journal files and a margin; the same
        # size for every file system that holds data, so that their layouts
        # (groups, bitmaps, inode tables) are alike.
        self.size = ((self.allocated * 13 // 10 + (3 << 30)) >> 20) << 20

    def fs(self, name, size, journal):
        return LoopFs(self.path(name + ".img"), self.path("mnt-" + name), size, journal)

    def floor(self, journal):
        f = self.fs("floor", self.size, journal)
        try:
            f.sync()
            w0 = f.written()
            t0 = time.monotonic()
            run(["cp", "-a", self.tree, os.path.join(f.mnt, "copy")])
            f.sync()
            secs = time.monotonic() - t0
            w1 = f.written()
            jb = f.journal_blocks()
            dirs, files = dir_and_file_bytes(os.path.join(f.mnt, "copy"))
            f.unmount()
            w2 = f.written()
            meta = final_metadata(f.image)
            return {"synced": w1 - w0, "total": w2 - w0, "seconds": secs, "journal": jb * 4096,
                    "data": files, "dirs": dirs, **meta}
        finally:
            f.close()

    def zudurivi(self, build, journal, layout):
        small = max(1 << 30, self.size // 8)
        parts = {}
        pid = None
        try:
            if layout == "combined":
                dest = parts["dest"] = self.fs("zud", self.size, journal)
                root, ws, dest_dir = (os.path.join(dest.mnt, d) for d in ("zroot", "zws", "zdest"))
            else:
                dest = parts["dest"] = self.fs("dest", self.size, journal)
                parts["index"] = self.fs("index", small, journal)
                parts["ws"] = self.fs("ws", small, journal)
                root = os.path.join(parts["index"].mnt, "zroot")
                ws = os.path.join(parts["ws"].mnt, "zws")
                dest_dir = os.path.join(dest.mnt, "zdest")
            for d in ["var/run/dozorurur", "var/run/duduririz5/logs", "tmp/dozorurur",
                      "var/lib/dozorurur"]:
                os.makedirs(os.path.join(root, d))
            os.makedirs(os.path.join(ws, "tmp"))
            os.makedirs(dest_dir)
            env = dict(os.environ, ZUDURIVI_ROOT=root, TMPDIR=os.path.join(ws, "tmp"))
            for p in parts.values():
                p.sync()
            w0 = {k: p.written() for k, p in parts.items()}
            pid = int(out_env([os.path.join(REPO, "tests/phpt/lib/start_server.sh"), build, root],
                              env))
            for p in parts.values():
                p.sync()
            w_start = {k: p.written() for k, p in parts.items()}
            t0 = time.monotonic()
            res = subprocess.run(
                ["php", "-n", "-d", "extension=%s/ext/zudurivi.so" % build,
                 os.path.join(HERE, "zud_workload.php"), "--op=backup",
                 "--plugin=%s/plugins/local/libzudurivi_local.so" % build, "--dest=" + dest_dir,
                 "--ws=" + ws, "--snap=snap.0001", "--threads=%d" % self.a.threads,
                 "--queue=%d" % self.a.queue, "--source=" + self.tree],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if res.returncode != 0:
                sys.stderr.write(res.stdout + res.stderr)
                raise SystemExit("bytes: the backup failed")
            for p in parts.values():
                p.sync()
            secs = time.monotonic() - t0
            w_backup = {k: p.written() for k, p in parts.items()}
            cpu = process_cpu_seconds(pid)
            subprocess.run([os.path.join(REPO, "tests/phpt/lib/stop_server.sh"), str(pid)])
            pid = None
            for p in parts.values():
                p.sync()
            w_stop = {k: p.written() for k, p in parts.items()}
            jb = {k: p.journal_blocks() * 4096 for k, p in parts.items()}
            dirs, files = dir_and_file_bytes(os.path.join(dest_dir, "bench", "files"))
            export_bytes = du_bytes(os.path.join(dest_dir, "bench", "export"))
            wt_bytes = du_bytes(os.path.join(root, "var/lib/dozorurur"))
            wt_log, wt_tables = index_files(os.path.join(root, "var/lib/dozorurur"))
            for p in parts.values():
                p.unmount()
            w_end = {k: p.written() for k, p in parts.items()}
            meta = final_metadata(dest.image)
            r = {"seconds": secs, "data": files, "dirs": dirs, "export": export_bytes,
                 "index_size": wt_bytes, "index_log": wt_log, "index_tables": wt_tables,
                 "journal": jb["dest"], "server_cpu": cpu, **meta}
            for k in parts:
                r[k + "_start"] = w_start[k] - w0[k]
                r[k + "_backup"] = w_backup[k] - w_start[k]
                r[k + "_stop"] = w_stop[k] - w_backup[k]
                r[k + "_umount"] = w_end[k] - w_stop[k]
                r[k + "_journal"] = jb[k]
            r["synced"] = sum(r[k + "_backup"] for k in parts)
            r["total"] = sum(w_end[k] - w_start[k] for k in parts)
            return r
        finally:
            if pid:
                subprocess.run([os.path.join(REPO, "tests/phpt/lib/stop_server.sh"), str(pid)])
            for p in parts.values():
                p.close()


def process_cpu_seconds(pid):
    """CPU time (user + system, all threads) the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def out_env(cmd, env):
    return subprocess.run(cmd, check=True, env=env, stdout=subprocess.PIPE, text=True).stdout


def du_bytes(path):
    if not os.path.exists(path):
        return 0
    return int(out(["du", "-s", "--block-size=1", path]).split()[0])


# ---- report --------------------------------------------------------------------


def gb(v):
    return "%.3f" % (v / 1e9)


def med(rs, key):
    vals = [r[key] for r in rs if key in r]
    return statistics.median(vals) if vals else 0


def report(b, results):
    a = b.a
    w = []
    w += compare_builds(a, results)
    made = a.tree or "%d files + %d x %d MiB (seed %d)" % (a.files, a.large, a.large_mib, a.seed)
    w.append("Tree: %s, %d entries; apparent %s GB, allocated %s GB; "
             "file systems of %s GB; %d threads, queue %d; medians of %d runs." % (
                 made, b.entries, gb(b.apparent),
                 gb(b.allocated), gb(b.size), a.threads, a.queue, a.runs))
    w.append("")
    w.append("Bytes the devices counted (GB): `synced` = from the step's start to its final "
             "syncfs; `total` adds the server's shutdown and the unmount. Ratios are to cp -a's "
             "`total` on the same journal setting.")
    w.append("")
    w.append("| journal | what | layout | synced | total | / cp -a | / allocated | s |")
    w.append("|---|---|---|---:|---:|---:|---:|---:|")
    for (journal, what, layout), rs in results.items():
        cp = results.get((journal, "cp -a", "-"))
        cp_total = med(cp, "total") if cp else 0
        t = med(rs, "total")
        w.append("| %s | %s | %s | %s | %s | %s | %.3f | %.1f |" % (
            journal, what, layout, gb(med(rs, "synced")), gb(t),
            "%.3f" % (t / cp_total) if cp_total else "-", t / b.allocated, med(rs, "seconds")))
    w.append("")
    w.append("Where the bytes go (GB, medians; cp -a and the split layout): data = the stored "
             "files' blocks; directories, inode tables, bitmaps = the blocks holding them at the "
             "end; export = the snapshot's export file; journal = blocks jbd2 logged; rewritten = "
             "the rest of the destination's bytes (metadata written more than once); index and "
             "workspace = their own file systems' bytes from the server's start to the unmount.")
    w.append("")
    w.append("| journal | what | destination total | data | directories | inode tables | "
             "bitmaps | export | journal | rewritten | index | workspace |")
    w.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for (journal, what, layout), rs in results.items():
        if layout == "combined":
            continue
        if layout == "split":
            dev = sum(med(rs, "dest_" + s) for s in ("backup", "stop", "umount"))
        else:
            dev = med(rs, "total")
        parts = [med(rs, k) for k in ("data", "dirs", "itable", "bitmaps", "export", "journal")]
        idx = sum(med(rs, "index_" + s) for s in ("backup", "stop", "umount"))
        wsb = sum(med(rs, "ws_" + s) for s in ("backup", "stop", "umount"))
        w.append("| %s | %s | %s | %s | %s | %s |" % (
            journal, what, gb(dev), " | ".join(gb(x) for x in parts), gb(dev - sum(parts)),
            (gb(idx) + " | " + gb(wsb)) if layout == "split" else "- | -"))
    w.append("")
    w.append("The index server's files at the end (GB, written extents): journal files " + ", ".join(
        "%s %s %s" % (j, wh, gb(med(rs, "index_log"))) for (j, wh, lay), rs in results.items()
        if lay == "split") + "; tables " + ", ".join(
        "%s %s %s" % (j, wh, gb(med(rs, "index_tables"))) for (j, wh, lay), rs in results.items()
        if lay == "split") + ".")
    w.append("")
    w.append("Server start (not in the figures above; GB): " + ", ".join(
        "%s %s %s %s" % (j, wh, lay,
                         gb(sum(med(rs, k + "_start") for k in ("dest", "index", "ws"))))
        for (j, wh, lay), rs in results.items() if lay != "-"))
    return "\n".join(w) + "\n"


def compare_builds(a, results):
    """With two builds: each run's totals, and the median ratio of the second
    build's to the first's."""
    if not a.build_b:
        return []
    w = ["%s against %s (device totals of every run, GB; ratio of the medians):" % (
        a.label_b, a.label), "",
         "| journal | layout | %s | %s | ratio | server CPU s | ratio |" % (a.label, a.label_b),
         "|---|---|---|---|---:|---|---:|"]
    for (journal, what, layout), rs in results.items():
        if what != a.label:
            continue
        other = results.get((journal, a.label_b, layout), [])
        if not other:
            continue
        cpu_a, cpu_b = med(rs, "server_cpu"), med(other, "server_cpu")
        w.append("| %s | %s | %s | %s | %.3f | %.1f / %.1f | %s |" % (
            journal, layout, " ".join(gb(r["total"]) for r in rs),
            " ".join(gb(r["total"]) for r in other), med(other, "total") / med(rs, "total"),
            cpu_a, cpu_b, "%.3f" % (cpu_b / cpu_a) if cpu_a else "-"))
    return w + [""]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--build-b", help="a second build, measured alternately with --build")
    p.add_argument("--label", default="zudurivi")
    p.add_argument("--label-b", default="zudurivi (b)")
    p.add_argument("--work", default=os.environ.get("ZUD_BENCH_DIR") or "/tmp/zudurivi-bytes")
    p.add_argument("--tree", help="an existing tree instead of a generated one")
    p.add_argument("--files", type=int, default=20000)
    p.add_argument("--large", type=int, default=3)
    p.add_argument("--large-mib", type=int, default=30)
    p.add_argument("--seed", type=int, default=20261218)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--queue", type=int, default=128)
    p.add_argument("--journal", default="off,on")
    p.add_argument("--layout", default="combined,split")
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--no-floor", action="store_true")
    p.add_argument("--json", help="write every run's figures here")
    p.add_argument("--keep-tree", action="store_true")
    a = p.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("bytes: needs root (mkfs, losetup, mount)")
    b = Bench(a)
    os.makedirs(b.work, exist_ok=True)
    builds = [(a.label, os.path.abspath(a.build))]
    if a.build_b:
        builds.append((a.label_b, os.path.abspath(a.build_b)))
    results = {}
    try:
        b.generate()
        b.measure_tree()
        for rnd in range(a.runs):
            order = builds if rnd % 2 == 0 else builds[::-1]
            for journal in a.journal.split(","):
                jon = journal == "on"
                if not a.no_floor:
                    r = b.floor(jon)
                    results.setdefault((journal, "cp -a", "-"), []).append(r)
                    log("run %d journal %s cp -a: %s GB" % (rnd + 1, journal, gb(r["total"])))
                for label, build in order:
                    for layout in a.layout.split(","):
                        r = b.zudurivi(build, jon, layout)
                        results.setdefault((journal, label, layout), []).append(r)
                        log("run %d journal %s %s %s: %s GB, index server %s GB, %.1f s CPU" % (
                            rnd + 1, journal, label, layout, gb(r["total"]),
                            gb(sum(r.get("index_" + s, 0) for s in ("backup", "stop", "umount"))),
                            r["server_cpu"]))
        if a.json:
            with open(a.json, "w") as f:
                json.dump({" | ".join(k): v for k, v in results.items()}, f, indent=1)
        print(report(b, results))
    finally:
        if not a.keep_tree and not a.tree:
            shutil.rmtree(b.work, ignore_errors=True)
        elif os.path.isdir(b.work):
            for name in os.listdir(b.work):
                if name.startswith("mnt-"):
                    os.rmdir(os.path.join(b.work, name))


if __name__ == "__main__":
    main()

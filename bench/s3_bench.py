#!/usr/bin/env python3
"""The S3 destination benchmark: zudurivi with the `s3` plug-in against
restic's S3 backend, both storing to the same private single-node Ceph
gateway (tests/support/rgw.sh) in the same run.  Started by bench/run_s3.sh;
see bench/README.md.

For each tool: first backup into an empty bucket prefix, unchanged second
backup, full restore into an empty directory (checked against the tree with
diff -r).  Per step: wall time, CPU time and peak resident size (GNU time),
and the requests the gateway served (its `rgw` perf counters through the
admin socket), also per file of the tree.
"""

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench import TIME_FORMAT, log, proc_cpu, q, rmtree, sh, tool_versions  # noqa: E402

STEPS = [("first", "first backup"), ("unchanged", "unchanged second backup"),
         ("restore", "full restore into an empty directory")]
TOOLS = ["zudurivi", "restic"]
RGW = os.path.join(REPO, "tests/support/rgw.sh")


class S3Bench:
    def __init__(self, a):
        self.a = a
        self.work = os.path.abspath(a.work)
        self.build = os.path.abspath(a.build)
        self.tree = self.path("tree")
        self.rgw_dir = self.path("rgw")
        self.env = dict(os.environ, TMPDIR=self.path("tmp"))
        self.env.setdefault("RESTIC_PASSWORD", "zudurivi-bench")
        self.results = {s: {t: [] for t in a.tools} for s, _ in STEPS}
        self.server_pid = None

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    # ---- the gateway ---------------------------------------------------

    def rgw_start(self):
        log("starting the Ceph gateway")
        sh([RGW, "start", self.rgw_dir])
        with open(os.path.join(self.rgw_dir, "rgw.env")) as f:
            for line in f:
                k, v = line.strip()[len("export "):].split("=", 1)
                self.env[k] = v.strip("'")
        self.asok = os.path.join(self.rgw_dir, "run", "client.rgw.zud.asok")

    def rgw_stop(self):
        subprocess.run([RGW, "stop", self.rgw_dir])

    def requests(self):
        """The gateway's request counters and the CPU seconds the gateway and
        the OSD have used so far."""
        out = subprocess.run(["ceph", "--admin-daemon", self.asok, "perf", "dump"],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        c = json.loads(out)["rgw"]
        cpu = 0.0
        for daemon in ["radosgw", "ceph-osd"]:
            with open(os.path.join(self.rgw_dir, daemon + ".pid")) as f:
                cpu += sum(proc_cpu(int(f.read())))
        return {"req": c["req"], "get": c["get"], "put": c["put"], "store_cpu": cpu}

    # ---- running -------------------------------------------------------

    def warm(self):
        sh(["sync"])
        sh("find %s -type f -print0 | xargs -0 -r -n 4096 -P 2 cat >/dev/null" % q(self.tree))

    def timed(self, cmd, env):
        tfile = self.path("time.out")
        self.warm()
        before = self.requests()
        started = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-o", tfile, "-f", TIME_FORMAT] + cmd, env=env,
                           cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        wall = time.monotonic() - started
        after = self.requests()
        if p.returncode != 0:
            sys.stderr.write(p.stdout + p.stderr)
            raise SystemExit("s3_bench: command failed (%d): %s" % (p.returncode, " ".join(cmd)))
        with open(tfile) as f:
            last = f.read().strip().splitlines()[-1].split()
        r = {"wall": wall, "user": float(last[1]), "sys": float(last[2]),
             "rss_kib": int(last[3])}
        r.update({k: after[k] - before[k] for k in after})
        return r

    def check_restore(self, restored):
        p = subprocess.run(["diff", "-rq", "--no-dereference", self.tree, restored],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode != 0:
            raise SystemExit("s3_bench: the restore differs from the tree:\n" + p.stdout[:2000])

    def zud_start(self):
        root = self.path("zroot")
        for d in ["var/run/dozorurur", "var/run/duduririz5/logs", "tmp/dozorurur",
                  "var/lib/dozorurur"]:
            os.makedirs(os.path.join(root, d), exist_ok=True)
        self.env["ZUDURIVI_ROOT"] = root
        out = subprocess.run([os.path.join(REPO, "tests/phpt/lib/start_server.sh"), self.build,
                              root], env=self.env, stdout=subprocess.PIPE, text=True,
                             check=True).stdout
        self.server_pid = int(out.strip())

    def zud_stop(self):
        if self.server_pid:
            subprocess.run([os.path.join(REPO, "tests/phpt/lib/stop_server.sh"),
                            str(self.server_pid)])
            self.server_pid = None
        self.env.pop("ZUDURIVI_ROOT", None)

    def seq_zudurivi(self, rnd):
        target = self.path("restore")

        def cmd(op, snap, **kw):
            c = ["php", "-n", "-d", "extension=%s/ext/zudurivi.so" % self.build,
                 os.path.join(HERE, "zud_workload.php"), "--op=" + op,
                 "--plugin=%s/plugins/s3/libzudurivi_s3.so" % self.build,
                 "--auth-env=ZUD_BENCH_AUTH", "--ws=" + self.path("zws"), "--snap=" + snap,
                 "--threads=%d" % self.a.threads, "--queue=%d" % self.a.queue]
            return c + ["--%s=%s" % (k, v) for k, v in kw.items()]

        self.zud_start()
        e = self.env
        # The plug-in's authentication data travels in the environment.
        env = dict(e, ZUD_BENCH_AUTH="s3://%s/zud-%d?endpoint=%s&access_key=%s&secret_key=%s" % (
            e["ZUD_RGW_BUCKET"], rnd, e["ZUD_RGW_ENDPOINT"], e["ZUD_RGW_ACCESS_KEY"],
            e["ZUD_RGW_SECRET_KEY"]))
        try:
            yield "first", self.timed(cmd("backup", "snap.0001", source=self.tree), env)
            yield "unchanged", self.timed(cmd("backup", "snap.0002", source=self.tree), env)
            yield "restore", self.timed(cmd("restore", "snap.0002", target=target), env)
            self.check_restore(target)
        finally:
            self.zud_stop()
            for d in ["zroot", "zws", "restore"]:
                rmtree(self.path(d))

    def seq_restic(self, rnd):
        e = self.env
        env = dict(e, RESTIC_REPOSITORY="s3:%s/%s/restic-%d" % (
            e["ZUD_RGW_ENDPOINT"], e["ZUD_RGW_BUCKET"], rnd),
            RESTIC_CACHE_DIR=self.path("restic-cache"),
            AWS_ACCESS_KEY_ID=e["ZUD_RGW_ACCESS_KEY"],
            AWS_SECRET_ACCESS_KEY=e["ZUD_RGW_SECRET_KEY"])
        target = self.path("restore")
        backup = "restic --compression off backup -q tree"
        try:
            yield "first", self.timed(["sh", "-c", "restic init -q >/dev/null && exec " + backup],
                                      env)
            yield "unchanged", self.timed(["sh", "-c", "exec " + backup], env)
            yield "restore", self.timed(["restic", "restore", "-q", "latest", "--target",
                                         target], env)
            self.check_restore(os.path.join(target, "tree"))
        finally:
            for d in ["restic-cache", "restore"]:
                rmtree(self.path(d))

    def run(self):
        rmtree(self.work)
        os.makedirs(self.path("tmp"))
        log("generating the tree (%d files, %d x %d MiB)" % (self.a.files, self.a.large,
                                                              self.a.large_mib))
        sh([sys.executable, os.path.join(HERE, "gen_tree.py"), "generate", "--out", self.tree,
            "--manifest", self.path("tree.manifest"), "--seed", str(self.a.seed),
            "--files", str(self.a.files), "--large", str(self.a.large),
            "--large-size", str(self.a.large_mib << 20)])
        self.tree_bytes = int(subprocess.run(["du", "-sb", self.tree], stdout=subprocess.PIPE,
                                             text=True, check=True).stdout.split()[0])
        self.tree_files = int(subprocess.run("find %s -type f | wc -l" % q(self.tree), shell=True,
                                             stdout=subprocess.PIPE, text=True).stdout)
        # The tree's own write-back is not the first timed step's business.
        sh(["sync"])
        self.rgw_start()
        try:
            for rnd in range(self.a.runs):
                tools = self.a.tools[rnd % len(self.a.tools):] + self.a.tools[:rnd % len(self.a.tools)]
                for tool in tools:
                    for step, r in getattr(self, "seq_" + tool)(rnd):
                        log("round %d %-8s %-9s %7.2f s  %6d requests  store CPU %6.2f s" % (
                            rnd + 1, tool, step, r["wall"], r["req"], r["store_cpu"]))
                        self.results[step][tool].append(r)
        finally:
            self.zud_stop()
            self.rgw_stop()


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def report(b, started, finished):
    a = b.a
    lines = [
        "# zudurivi S3 destination benchmark — %s, %d cores" % (
            started.strftime("%Y-%m-%d"), os.cpu_count()),
        "",
        "- Store: a private single-node Ceph 16.2 cluster (one monitor, one bluestore OSD on "
        "a sparse file in /dev/shm, radosgw with the beast frontend on 127.0.0.1), started by "
        "`tests/support/rgw.sh`; both tools store into the same bucket, each under its own "
        "prefix, in the same run.",
        "- Tree: %d files, %.1f MB (`gen_tree.py`, %d small and medium files + %d × %d MiB, "
        "seed %d); run %s to %s." % (
            b.tree_files, b.tree_bytes / 1e6, a.files, a.large, a.large_mib, a.seed,
            started.strftime("%H:%M"), finished.strftime("%H:%M")),
        "- zudurivi: `plugins/s3` (default multipart threshold 64 MiB, parts of 16 MiB, 4 in "
        "parallel), %d threads, queue %d. restic: S3 backend, `--compression off`, its "
        "defaults otherwise (the first backup includes `init`)." % (a.threads, a.queue),
        "- Median of %d round(s); the tree is read back into the file cache before every "
        "step; every restore is checked against the tree with `diff -r`." % a.runs,
        "- Store CPU: user + system seconds of `radosgw` and `ceph-osd` during the step.",
        "- Requests: what the gateway counted (`rgw` perf counters `req`, `put`, `get`) during "
        "the step; per file: divided by the %d files of the tree." % b.tree_files,
        "- Versions: %s" % "; ".join(v for v in tool_versions() if "restic" in v or "PHP" in v),
        "",
        "| workload | tool | median s | runs s | ×zud | CPU s | peak RSS MiB | store CPU s "
        "| requests | PUT | GET | requests per file |",
        "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for step, title in STEPS:
        zud = b.results[step].get("zudurivi")
        zmed = median([r["wall"] for r in zud]) if zud else None
        for i, tool in enumerate(a.tools):
            rs = b.results[step][tool]
            if not rs:
                continue
            m = median([r["wall"] for r in rs])
            req = median([r["req"] for r in rs])
            lines.append("| %s | %s | %.2f | %s | %s | %.2f | %d | %.2f | %d | %d | %d | %.3f |" % (
                title if i == 0 else "", tool, m, " ".join("%.2f" % r["wall"] for r in rs),
                "%.2f" % (m / zmed) if zmed else "—",
                median([r["user"] + r["sys"] for r in rs]),
                median([r["rss_kib"] for r in rs]) / 1024,
                median([r["store_cpu"] for r in rs]), req,
                median([r["put"] for r in rs]), median([r["get"] for r in rs]),
                req / b.tree_files))
    lines.append("")
    if "zudurivi" in a.tools and "restic" in a.tools:
        def ratio(step):
            return (median([r["wall"] for r in b.results[step]["restic"]]) /
                    median([r["wall"] for r in b.results[step]["zudurivi"]]))
        lines += [
            "Targets (restic's time divided by zudurivi's; above 1: zudurivi is faster):",
            "",
            "- first backup at least as fast as restic: %.2f — %s" % (
                ratio("first"), "met" if ratio("first") >= 1 else "not met"),
            "- unchanged backup at least 2× faster than restic: %.2f — %s" % (
                ratio("unchanged"), "met" if ratio("unchanged") >= 2 else "not met"),
            "- full restore at least as fast as restic: %.2f — %s" % (
                ratio("restore"), "met" if ratio("restore") >= 1 else "not met"),
            "",
        ]
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--work", default=os.environ.get("ZUD_BENCH_DIR") or "/tmp/zudurivi-s3-bench")
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("--files", type=int, default=20000)
    p.add_argument("--large", type=int, default=1)
    p.add_argument("--large-mib", type=int, default=200)
    p.add_argument("--seed", type=int, default=20261218)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--threads", type=int, default=32)
    p.add_argument("--queue", type=int, default=128)
    p.add_argument("--tools", default=",".join(TOOLS))
    p.add_argument("--results", default=os.path.join(HERE, "results"))
    p.add_argument("--keep", action="store_true", help="leave the work directory in place")
    a = p.parse_args()
    a.tools = [t for t in a.tools.split(",") if t]
    for t in a.tools:
        if t not in TOOLS:
            p.error("unknown tool %s" % t)
    b = S3Bench(a)
    started = datetime.datetime.now()
    try:
        b.run()
        finished = datetime.datetime.now()
        text = report(b, started, finished)
        print(text)
        os.makedirs(a.results, exist_ok=True)
        out = os.path.join(a.results, "%s-s3-%dc-%dt.md" % (started.strftime("%Y-%m-%d"),
                                                             os.cpu_count(), a.threads))
        with open(out, "w") as f:
            f.write(text)
        log("written to %s" % out)
    finally:
        if not a.keep:
            rmtree(b.work)


if __name__ == "__main__":
    main()

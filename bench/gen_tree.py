#!/usr/bin/env python3
"""Reproducible source trees for the backup benchmark.

  gen_tree.py generate --out DIR --manifest FILE [--seed N] [--files N]
                       [--large N] [--large-size BYTES]
  gen_tree.py touch --manifest FILE --percent P --seed N --list FILE

generate: writes DIR from the seed alone, so two runs with the same options
give the same names, sizes, contents and times.  The small and medium files
sit in nested directories (up to 7 levels) with sizes spread like a web
hosting account: most under 16 KiB, a tenth between 16 and 128 KiB, a few up
to 4 MiB.  The large files go to DIR/large/.  Contents are pseudo-random, so
no tool gains from compression or from finding equal chunks.  The manifest
lists every regular file, one relative path a line, and lives outside DIR so
that it is never backed up.

touch: sets a new modification time (now, and always later than the old
one) on P percent of the files of the manifest, picked by the seed, and
writes their relative paths NUL-separated to --list.
"""

import argparse
import math
import os
import random
import sys
import time

# (share of the small and medium files, lowest size, highest size); sizes are
# log-uniform inside each band.  Mean about 13 KiB a file.
SIZE_BANDS = [
    (0.6115, 64, 4 << 10),
    (0.28, 4 << 10, 16 << 10),
    (0.10, 16 << 10, 128 << 10),
    (0.008, 128 << 10, 1 << 20),
    (0.0005, 1 << 20, 4 << 20),
]

DIR_WORDS = ["wp-content", "uploads", "themes", "plugins", "cache", "assets",
             "img", "css", "js", "vendor", "lib", "src", "includes", "admin",
             "lang", "fonts", "media", "thumbs", "data", "tmp"]
FILE_EXTS = [".php", ".html", ".css", ".js", ".jpg", ".png", ".json", ".txt",
             ".gif", ".svg", ".po", ".mo", ".xml", ".log"]

FILES_PER_DIR = 24
MAX_DEPTH = 7
CHUNK = 16 << 20
# Times of generated entries: within three years before this fixed instant.
BASE_TIME = 1767225600  # 2026-01-01T00:00:00Z


def pick_size(rng):
    x = rng.random()
    for share, lo, hi in SIZE_BANDS:
        if x < share:
            return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))
        x -= share
    lo, hi = SIZE_BANDS[-1][1], SIZE_BANDS[-1][2]
    return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def make_dirs(rng, count):
    """Relative directory paths: every new directory hangs below a random
    earlier one that is not too deep, which gives a bushy, uneven tree."""
    dirs = [""]
    depth = {"": 0}
    while len(dirs) < count:
        parent = dirs[rng.randrange(len(dirs))]
        if depth[parent] >= MAX_DEPTH:
            continue
        name = "%s-%04d" % (rng.choice(DIR_WORDS), len(dirs))
        path = name if parent == "" else parent + "/" + name
        dirs.append(path)
        depth[path] = depth[parent] + 1
    return dirs


def write_file(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, CHUNK)
            f.write(rng.randbytes(n))
            left -= n


def generate(args):
    rng = random.Random(args.seed)
    out = os.path.abspath(args.out)
    if os.path.exists(out) and os.listdir(out):
        sys.exit("gen_tree: %s exists and is not empty" % out)
    os.makedirs(out, exist_ok=True)
    dirs = make_dirs(rng, max(1, args.files // FILES_PER_DIR))
    for d in dirs[1:]:
        os.makedirs(os.path.join(out, d), exist_ok=True)

    manifest = []
    total = 0
    started = time.monotonic()
    for i in range(args.files):
        d = dirs[rng.randrange(len(dirs))]
        name = "f%06d%s" % (i, rng.choice(FILE_EXTS))
        rel = name if d == "" else d + "/" + name
        size = pick_size(rng)
        path = os.path.join(out, rel)
        write_file(path, size, rng)
        t = BASE_TIME - rng.randrange(3 * 365 * 86400)
        os.utime(path, (t, t))
        manifest.append(rel)
        total += size
        if (i + 1) % 50000 == 0:
            print("gen_tree: %d files, %.1f MiB, %.0f s" %
                  (i + 1, total / 1048576, time.monotonic() - started), flush=True)

    if args.large > 0:
        os.makedirs(os.path.join(out, "large"), exist_ok=True)
    for i in range(args.large):
        rel = "large/archive-%02d.tar" % i
        path = os.path.join(out, rel)
        write_file(path, args.large_size, rng)
        t = BASE_TIME - rng.randrange(365 * 86400)
        os.utime(path, (t, t))
        manifest.append(rel)
        total += args.large_size

    # Directory times last, deepest first, so writing files does not move them.
    for d in sorted(dirs[1:] + (["large"] if args.large else []),
                    key=lambda p: -p.count("/")):
        t = BASE_TIME - rng.randrange(3 * 365 * 86400)
        os.utime(os.path.join(out, d), (t, t))

    with open(args.manifest, "w") as f:
        f.write("\n".join(manifest) + "\n")
    print("gen_tree: %s: %d files in %d directories, %.1f MiB, %.0f s" %
          (out, len(manifest), len(dirs), total / 1048576, time.monotonic() - started))


def touch(args):
    with open(args.manifest) as f:
        files = [line.rstrip("\n") for line in f if line.strip()]
    root = os.path.dirname(os.path.abspath(args.manifest))
    base = args.root or os.path.join(root, "tree")
    count = max(1, int(len(files) * args.percent / 100))
    chosen = random.Random(args.seed).sample(files, count)
    now = int(time.time())
    with open(args.list, "wb") as out:
        for rel in chosen:
            path = os.path.join(base, rel)
            old = int(os.lstat(path).st_mtime)
            t = max(now, old + 1)
            os.utime(path, (t, t))
            out.write(rel.encode() + b"\0")
    print("gen_tree: touched %d files" % count)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--out", required=True)
    g.add_argument("--manifest", required=True)
    g.add_argument("--seed", type=int, default=20261218)
    g.add_argument("--files", type=int, default=200000)
    g.add_argument("--large", type=int, default=3)
    g.add_argument("--large-size", type=int, default=300 << 20)
    t = sub.add_parser("touch")
    t.add_argument("--manifest", required=True)
    t.add_argument("--root", help="the tree (default: 'tree' beside the manifest)")
    t.add_argument("--percent", type=float, default=1.0)
    t.add_argument("--seed", type=int, default=1)
    t.add_argument("--list", required=True)
    args = p.parse_args()
    generate(args) if args.cmd == "generate" else touch(args)


if __name__ == "__main__":
    main()

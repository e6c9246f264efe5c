#!/usr/bin/python3
"""damaged_parity: djpeg and jpegtran on seeded damaged copies of real photos,
on the drop-in and on the system libjpeg; counts equal and differing exit
statuses by kind of damage (a script to run by hand, not a CTest).

usage: damaged_parity.py LIBDIR COPIES PHOTO.jpg... [--seed N] [--show K] [--save DIR]
"""
import argparse
import collections
import os
import random
import subprocess
import tempfile


def damage(data, kind, rnd):
    b = bytearray(data)
    n = len(b)
    lo = n // 10  # past the headers, mostly
    if kind == "cut":
        return bytes(b[:rnd.randrange(lo, n - 2)])
    if kind == "flip":
        for _ in range(rnd.randrange(1, 8)):
            b[rnd.randrange(lo, n - 2)] ^= 1 << rnd.randrange(8)
        return bytes(b)
    if kind == "junk":  # bytes inserted into the data
        at = rnd.randrange(lo, n - 2)
        return bytes(b[:at] + bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 40))) + b[at:])
    if kind == "zeros":
        at = rnd.randrange(lo, n - 2)
        ln = rnd.randrange(1, 200)
        b[at:at + ln] = bytes(len(b[at:at + ln]))
        return bytes(b)
    if kind == "marker":  # a stray marker in the data
        at = rnd.randrange(lo, n - 2)
        b[at:at + 2] = bytes([0xFF, rnd.choice([0xD0, 0xD3, 0xD7, 0xD9, 0xC4, 0xDA, 0xFE, 0xE1])])
        return bytes(b)
    if kind == "header":  # a byte of the headers
        b[rnd.randrange(2, min(lo, 600))] = rnd.randrange(256)
        return bytes(b)
    if kind == "tail":  # bytes after EOI or before it
        return bytes(b[:-2] + bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 20))) + b[-2:])
    raise ValueError(kind)


KINDS = ["cut", "flip", "junk", "zeros", "marker", "header", "tail"]


def run(cmd, env):
    try:
        p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        return p.returncode, p.stderr.decode(errors="replace").strip()
    except subprocess.TimeoutExpired:
        return "timeout", ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lib")
    ap.add_argument("copies", type=int)
    ap.add_argument("photos", nargs="+")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--show", type=int, default=5, help="differences to print per kind")
    ap.add_argument("--save", help="folder to keep the copies that differ in")
    args = ap.parse_args()
    sysenv = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    ours = dict(sysenv, LD_LIBRARY_PATH=os.path.abspath(args.lib))
    rnd = random.Random(args.seed)
    photos = [open(p, "rb").read() for p in args.photos]
    tally = collections.defaultdict(lambda: [0, 0, 0])  # same, differ, crash
    shown = collections.Counter()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "d.jpg")
        for i in range(args.copies):
            kind = KINDS[i % len(KINDS)]
            data = damage(photos[i % len(photos)], kind, rnd)
            with open(path, "wb") as f:
                f.write(data)
            for tool, cmd in [("djpeg", ["djpeg", "-outfile", os.devnull, path]),
                              ("jpegtran", ["jpegtran", "-outfile", os.devnull, path])]:
                (rs, es), (ro, eo) = run(cmd, sysenv), run(cmd, ours)
                t = tally[(tool, kind)]
                if ro == "timeout" or (isinstance(ro, int) and (ro < 0 or ro >= 128)):
                    t[2] += 1
                    print(f"CRASH {tool} {kind} copy {i}: {ro}")
                elif rs == ro:
                    t[0] += 1
                else:
                    t[1] += 1
                    if args.save:
                        os.makedirs(args.save, exist_ok=True)
                        with open(os.path.join(args.save, f"{kind}-{i}.jpg"), "wb") as f:
                            f.write(data)
                    if shown[(tool, kind)] < args.show:
                        shown[(tool, kind)] += 1
                        print(f"differ {tool} {kind} copy {i}: system {rs} {es[:100]!r} / ours {ro} {eo[:100]!r}")
    print("%-9s %-7s %5s %7s %6s" % ("tool", "kind", "same", "differ", "crash"))
    tot = collections.defaultdict(lambda: [0, 0, 0])
    for (tool, kind), t in sorted(tally.items()):
        print("%-9s %-7s %5d %7d %6d" % (tool, kind, *t))
        for j in range(3):
            tot[tool][j] += t[j]
    for tool, t in sorted(tot.items()):
        print("%-9s %-7s %5d %7d %6d" % (tool, "all", *t))


if __name__ == "__main__":
    main()

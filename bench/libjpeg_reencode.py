#!/usr/bin/python3
"""libjpeg_reencode: photos that were JPEGs, decoded and encoded again by cjpeg on the drop-in and on the system.

Each photo is decoded by the system's djpeg; its pixels are encoded by cjpeg
at qualities 90, 95 and 98 and at the photo's own tables and sampling (what
an editor that saves unchanged pixels does), with the accurate transform
(cjpeg's default, -dct int) and with -dct fast, once with the drop-in in
front and once on the system library. Prints the PSNR of the system djpeg's
reading of each file against the pixels, and the sizes.

usage: bench/libjpeg_reencode.py --lib BUILD/libjpeg/lib PHOTO.jpg...
(photos: bench/fetch_photos.sh)
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20,
          13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59,
          52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]


def run(args, lib, data=None):
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    if lib:
        env["LD_LIBRARY_PATH"] = lib
    p = subprocess.run(args, env=env, input=data, capture_output=True)
    if p.returncode:
        sys.exit("%s: %s" % (" ".join(args), p.stderr.decode(errors="replace")))
    return p.stdout


def read_pnm(data):
    # P6, width, height, maxval, then one whitespace byte before the samples
    # (which may begin with whitespace bytes themselves).
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+\d+\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    return np.frombuffer(data[m.end() : m.end() + w * h * 3], np.uint8).reshape(h, w, 3)


def psnr(a, b):
    d = a.astype(np.float64) - b
    mse = float(np.mean(d * d))
    return 99.0 if mse == 0 else 10 * np.log10(255.0 * 255.0 / mse)


def frame_facts(jpeg):
    """The photo's tables (natural order, by slot), its components' slots and sampling."""
    tables, slots, sampling, i = {}, [], [], 2
    while i + 4 <= len(jpeg):
        marker, length = jpeg[i + 1], jpeg[i + 2] << 8 | jpeg[i + 3]
        body = jpeg[i + 4 : i + 2 + length]
        if marker == 0xDB:
            p = 0
            while p < len(body):
                wide, slot = body[p] >> 4, body[p] & 15
                n = 2 if wide else 1
                zz = [int.from_bytes(body[p + 1 + k * n : p + 1 + k * n + n], "big") for k in range(64)]
                nat = [0] * 64
                for k, v in enumerate(zz):
                    nat[ZIGZAG[k]] = v
                tables[slot] = nat
                p += 1 + 64 * n
        elif marker in (0xC0, 0xC1, 0xC2):
            for c in range(body[5]):
                sampling.append("%dx%d" % (body[7 + 3 * c] >> 4, body[7 + 3 * c] & 15))
                slots.append(str(body[8 + 3 * c]))
        elif marker == 0xDA:
            break
        i += 2 + length
    return tables, slots, sampling


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("photos", nargs="+")
    a = ap.parse_args()
    lib = os.path.abspath(a.lib)
    print("%-16s %-22s %8s %8s %7s %18s" % ("photo", "case", "drop-in", "system", "diff", "bytes ours/sys"))
    with tempfile.TemporaryDirectory() as tmp:
        for photo in a.photos:
            jpeg = open(photo, "rb").read()
            pixels = run(["djpeg", "-pnm", photo], None)
            img = read_pnm(pixels).astype(np.float64)
            ppm, qfile = os.path.join(tmp, "in.ppm"), os.path.join(tmp, "q.txt")
            with open(ppm, "wb") as f:
                f.write(pixels)
            tables, slots, sampling = frame_facts(jpeg)
            with open(qfile, "w") as f:
                for s in sorted(tables):
                    f.write(" ".join(map(str, tables[s])) + "\n")
            slot_list = ",".join(str(sorted(tables).index(int(s))) for s in slots)
            own = ["-quality", "50", "-qtables", qfile, "-qslots", slot_list, "-sample", ",".join(sampling)]
            cases = [("q90", ["-quality", "90"]), ("q95", ["-quality", "95"]), ("q98", ["-quality", "98"]),
                     ("own tables", own), ("q95 -dct fast", ["-quality", "95", "-dct", "fast"]),
                     ("own tables -dct fast", own + ["-dct", "fast"])]
            for name, opts in cases:
                res = []
                for which in (lib, None):
                    out = run(["cjpeg"] + opts + [ppm], which)
                    res.append((psnr(read_pnm(run(["djpeg", "-pnm"], None, out)), img), len(out)))
                print("%-16s %-22s %8.2f %8.2f %+7.2f %9d/%d" % (
                    os.path.basename(photo)[:16], name, res[0][0], res[1][0], res[0][0] - res[1][0],
                    res[0][1], res[1][1]))


if __name__ == "__main__":
    main()

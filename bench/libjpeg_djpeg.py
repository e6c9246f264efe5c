#!/usr/bin/python3
"""libjpeg_djpeg: djpeg on the drop-in libjpeg.so.62 against djpeg on the system library.

usage: bench/libjpeg_djpeg.py LIBDIR PHOTO... [--rounds N] [--cpu C]
LIBDIR holds the drop-in (build/libjpeg/lib). Each photograph is cut to at
most 4000x3000, then written by the system's cjpeg as baseline q95 and as
progressive q95. Every case runs djpeg pinned to one core (taskset), the two
libraries alternating round after round in this one process; the table
gives the median and the range of wall times (process start included) and
the speed-up. Then the peak resident memory (GNU time) of each decode.
Photos: bench/fetch_photos.sh prints the paths of Debian's mate-backgrounds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

Image.MAX_IMAGE_PIXELS = None

p = argparse.ArgumentParser()
p.add_argument("libdir")
p.add_argument("photos", nargs="+")
p.add_argument("--rounds", type=int, default=7)
p.add_argument("--cpu", type=int, default=2)
args = p.parse_args()

SYSTEM = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
DROPIN = dict(SYSTEM, LD_LIBRARY_PATH=os.path.abspath(args.libdir))
work = tempfile.mkdtemp(prefix="libjpeg_djpeg.")
# Output goes to a null device made here, so that no disk times the decoders.
sink = os.path.join(work, "sink")
if subprocess.run(["mknod", sink, "c", "1", "3"], stderr=subprocess.DEVNULL).returncode:
    sink = os.path.join(work, "sink-file")


def make_inputs(photo):
    stem = os.path.splitext(os.path.basename(photo))[0]
    im = Image.open(photo).convert("RGB")
    w, h = min(im.size[0], 4000), min(im.size[1], 3000)
    im = im.crop(((im.size[0] - w) // 2, (im.size[1] - h) // 2,
                  (im.size[0] - w) // 2 + w, (im.size[1] - h) // 2 + h))
    ppm = os.path.join(work, stem + ".ppm")
    im.save(ppm)
    out = []
    for kind, opts in (("baseline q95", ["-quality", "95"]),
                       ("progressive q95", ["-quality", "95", "-progressive"])):
        jpg = os.path.join(work, f"{stem}.{kind.split()[0]}.jpg")
        subprocess.run(["cjpeg", *opts, "-outfile", jpg, ppm], check=True, env=SYSTEM)
        out.append((f"{stem} {w}x{h} {kind}", jpg))
    os.remove(ppm)
    return out


def timed(cmd, env):
    t0 = time.perf_counter()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def peak_kb(cmd, env):
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return int(r.stderr.decode().strip().splitlines()[-1])


cases = []
for photo in args.photos:
    cases += make_inputs(photo)

print(f"djpeg, one core (taskset -c {args.cpu}), {args.rounds} interleaved rounds; "
      "median [min-max] seconds")
print(f"{'case':44} {'switches':20} {'system':>22} {'drop-in':>22} {'speed-up':>8}")
for name, jpg in cases:
    for switches in ([], ["-dct", "fast", "-nosmooth"]):
        cmd = ["taskset", "-c", str(args.cpu), "djpeg", *switches, "-outfile", sink, jpg]
        ts, td = [], []
        timed(cmd, SYSTEM)
        timed(cmd, DROPIN)
        for _ in range(args.rounds):
            ts.append(timed(cmd, SYSTEM))
            td.append(timed(cmd, DROPIN))
        ms, md = statistics.median(ts), statistics.median(td)
        print(f"{name:44} {' '.join(switches) or 'defaults':20} "
              f"{ms:7.3f} [{min(ts):.3f}-{max(ts):.3f}] {md:7.3f} [{min(td):.3f}-{max(td):.3f}] "
              f"{ms / md:7.2f}x")
        sys.stdout.flush()

print()
print("peak resident memory of djpeg (GNU time), MB")
print(f"{'case':44} {'file MB':>8} {'system':>8} {'drop-in':>8} {'ratio':>6}")
for name, jpg in cases:
    cmd = ["djpeg", "-outfile", sink, jpg]
    ks, kd = peak_kb(cmd, SYSTEM), peak_kb(cmd, DROPIN)
    print(f"{name:44} {os.path.getsize(jpg) / 1e6:8.1f} {ks / 1024:8.1f} {kd / 1024:8.1f} "
          f"{kd / ks:6.2f}")
shutil.rmtree(work)

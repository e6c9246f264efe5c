#!/usr/bin/python3
"""libjpeg_cjpeg: cjpeg on the drop-in libjpeg against cjpeg on the system library.

Encodes 4000x3000 photographs at quality 90 with the system's cjpeg binary,
once with the drop-in in front (LD_LIBRARY_PATH) and once on the system
libjpeg, on one pinned core, the two interleaved round by round: cjpeg's
defaults (accurate DCT), its fastest switch (-dct fast), -optimize and
-progressive. Prints
megapixels per second (median and range over the rounds), the ratio, and
the sizes.

usage: bench/libjpeg_cjpeg.py --lib BUILD/libjpeg/lib [--photos DIR] [--rounds N] [--core K] [--cpu]
(photos: bench/fetch_photos.sh; the 4000x3000 inputs are cut or scaled from them)
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def prepare(photos, tmp):
    """4000x3000 PPM inputs: a cut of the large painting, two photographs scaled up."""
    root = photos
    cases = [
        ("elephants-cut", os.path.join(root, "abstract/Elephants_5640x3172.jpg"), ["-crop", "4000x3000+0+0"]),
        ("twowings-scaled", os.path.join(root, "nature/TwoWings.jpg"), ["-resize", "4000x3000!"]),
        ("wood-scaled", os.path.join(root, "nature/Wood.jpg"), ["-resize", "4000x3000!"]),
    ]
    out = []
    for name, src, op in cases:
        if not os.path.exists(src):
            continue
        ppm = os.path.join(tmp, name + ".ppm")
        subprocess.run(["convert", src] + op + ["+repage", ppm], check=True)
        out.append((name, ppm))
    return out


def run(args, env, core, cpu):
    """Seconds of one run (wall, or the child's user + system CPU time) and the output size."""
    with tempfile.TemporaryFile() as out:
        t = time.perf_counter()
        p = subprocess.Popen(["taskset", "-c", str(core)] + args, env=env, stdout=out)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit("%s failed" % " ".join(args))
        size = out.tell()
    return (usage.ru_utime + usage.ru_stime) if cpu else wall, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--photos", default=os.path.join(os.environ.get("VRJ_PHOTOS", "build/photos/extracted"),
                                                     "usr/share/backgrounds/mate"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--core", type=int, default=2)
    ap.add_argument("--cpu", action="store_true",
                    help="time by the process's CPU time (steadier on a loaded machine) instead of wall time")
    a = ap.parse_args()
    sys_env = dict(os.environ)
    sys_env.pop("LD_LIBRARY_PATH", None)
    ours_env = dict(sys_env, LD_LIBRARY_PATH=os.path.abspath(a.lib))
    with tempfile.TemporaryDirectory() as tmp:
        inputs = prepare(a.photos, tmp)
        if not inputs:
            sys.exit("no photographs under %s (bench/fetch_photos.sh)" % a.photos)
        mp = 4000 * 3000 / 1e6
        print("%-16s %-10s %22s %22s %7s %18s" % ("photo", "mode", "drop-in MP/s", "system MP/s", "ratio", "bytes ours/sys"))
        for name, ppm in inputs:
            for mode, opts in [("q90", ["-quality", "90"]), ("q90 fast", ["-quality", "90", "-dct", "fast"]),
                               ("q90 opt", ["-quality", "90", "-optimize"]),
                               ("q90 prog", ["-quality", "90", "-progressive"])]:
                ours, theirs = [], []
                size = [0, 0]
                run(["cjpeg"] + opts + [ppm], ours_env, a.core, a.cpu)  # warm the page cache
                for _ in range(a.rounds):
                    t, size[0] = run(["cjpeg"] + opts + [ppm], ours_env, a.core, a.cpu)
                    ours.append(mp / t)
                    t, size[1] = run(["cjpeg"] + opts + [ppm], sys_env, a.core, a.cpu)
                    theirs.append(mp / t)
                mo, ms = statistics.median(ours), statistics.median(theirs)
                print("%-16s %-10s %8.1f (%5.1f-%5.1f) %8.1f (%5.1f-%5.1f) %6.2fx %9d/%d" % (
                    name, mode, mo, min(ours), max(ours), ms, min(theirs), max(theirs), mo / ms, size[0], size[1]))


if __name__ == "__main__":
    main()

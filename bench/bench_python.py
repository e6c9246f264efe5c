#!/usr/bin/python3
"""bench_python: the vrjpeg module against Pillow and OpenCV on real photographs.

    /usr/bin/python3 bench/bench_python.py [--rounds N] [--core C] [--cores LIST] PHOTO...

(with the module importable: the venv python3/README.md makes, or
PYTHONPATH=build/python after a build with -DVRJ_BUILD_PYTHON=ON).
Every photo is cut to each size's aspect around its centre and resampled to
1920x1080 and 4000x3000, then written by libjpeg (Pillow) at q75 and q95,
baseline and progressive, 4:2:0; all bytes stay in memory. The single-thread
cases run pinned to one core (--core, as taskset -c C), the threaded ones on
--cores (default 8 cores from the ones this process may use). Rounds are
interleaved: each round runs every contender once. Prints the median time of
each contender and our speed-up, with the range over the rounds.
"""
import argparse
import io
import os
import statistics
import sys
import threading
import time

import numpy as np
from PIL import Image

import vrjpeg

try:
    import cv2

    cv2.setNumThreads(1)
except ImportError:  # OpenCV is optional
    cv2 = None


def photo_at(path, width, height):
    im = Image.open(path).convert("RGB")
    w, h = im.size
    # The largest box of the wanted aspect around the centre.
    if w * height > h * width:
        cw, ch = h * width // height, h
    else:
        cw, ch = w, w * height // width
    box = ((w - cw) // 2, (h - ch) // 2, (w - cw) // 2 + cw, (h - ch) // 2 + ch)
    return im.crop(box).resize((width, height), Image.LANCZOS)


def jpeg(im, quality, progressive):
    buf = io.BytesIO()
    im.save(buf, format="JPEG", quality=quality, progressive=progressive, subsampling=2)
    return buf.getvalue()


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def race(contenders, rounds):
    """Median seconds of each contender over interleaved rounds, and the
    per-round times."""
    times = {name: [] for name in contenders}
    for fn in contenders.values():
        fn()  # warm up
    for _ in range(rounds):
        for name, fn in contenders.items():
            times[name].append(timed(fn))
    return times


def report(label, times, ours, peers):
    med = {k: statistics.median(v) for k, v in times.items()}
    parts = [f"{k} {med[k] * 1e3:8.2f} ms" for k in times]
    for p in peers:
        if p not in times:
            continue
        ratios = [b / a for a, b in zip(times[ours], times[p])]
        parts.append(f"x{med[p] / med[ours]:.2f} vs {p} ({min(ratios):.2f}-{max(ratios):.2f})")
    print(f"{label:34s} " + "  ".join(parts), flush=True)


def pillow_decode(b):
    return np.asarray(Image.open(io.BytesIO(b)).convert("RGB"))


def pillow_draft(b, scale):
    im = Image.open(io.BytesIO(b))
    im.draft("RGB", (im.size[0] // scale, im.size[1] // scale))
    return np.asarray(im.convert("RGB"))


def pillow_encode(a, quality):
    buf = io.BytesIO()
    Image.fromarray(a).save(buf, format="JPEG", quality=quality)
    return buf.getvalue()


def single_thread(files, images, rounds):
    for (name, b) in files:
        contenders = {
            "vrjpeg": lambda b=b: vrjpeg.decode(b),
            "vrjpeg-fast": lambda b=b: vrjpeg.decode(b, fast=True),
            "pillow": lambda b=b: pillow_decode(b),
        }
        if cv2 is not None:
            buf = np.frombuffer(b, np.uint8)
            contenders["cv2"] = lambda buf=buf: cv2.imdecode(buf, cv2.IMREAD_COLOR)
        times = race(contenders, rounds)
        report("decode " + name, times, "vrjpeg", ["pillow", "cv2"])
        report("decode fast " + name, times, "vrjpeg-fast", ["pillow", "cv2"])
    for (name, b) in files:
        contenders = {
            "vrjpeg": lambda b=b: vrjpeg.decode(b, scale=4),
            "vrjpeg-fast": lambda b=b: vrjpeg.decode(b, scale=4, fast=True),
            "pillow-draft": lambda b=b: pillow_draft(b, 4),
        }
        if cv2 is not None:
            buf = np.frombuffer(b, np.uint8)
            contenders["cv2"] = lambda buf=buf: cv2.imdecode(buf, cv2.IMREAD_REDUCED_COLOR_4)
        times = race(contenders, rounds)
        report("scale 1/4 " + name, times, "vrjpeg", ["pillow-draft", "cv2"])
        report("scale 1/4 fast " + name, times, "vrjpeg-fast", ["pillow-draft", "cv2"])
    for (name, a) in images:
        contenders = {
            "vrjpeg": lambda a=a: vrjpeg.encode(a, quality=85),
            "vrjpeg-fast": lambda a=a: vrjpeg.encode(a, quality=85, fast=True),
            "pillow": lambda a=a: pillow_encode(a, 85),
        }
        if cv2 is not None:
            bgr = np.ascontiguousarray(a[:, :, ::-1])
            contenders["cv2"] = lambda bgr=bgr: cv2.imencode(".jpg", bgr,
                                                             [cv2.IMWRITE_JPEG_QUALITY, 85])
        times = race(contenders, rounds)
        report("encode q85 " + name, times, "vrjpeg", ["pillow", "cv2"])
        report("encode q85 fast " + name, times, "vrjpeg-fast", ["pillow", "cv2"])


def threaded(files, rounds, cores):
    batch = [b for name, b in files if name.startswith("1920x1080")] * 8
    contenders = {
        "decode_many": lambda: vrjpeg.decode_many(batch, threads=8),
        "pillow-loop": lambda: [pillow_decode(b) for b in batch],
    }
    report(f"decode_many 8 threads, {len(batch)} files", race(contenders, rounds),
           "decode_many", ["pillow-loop"])

    def python_threads(n):
        work = list(batch)
        lock = threading.Lock()

        def run():
            while True:
                with lock:
                    if not work:
                        return
                    b = work.pop()
                vrjpeg.decode(b)

        ts = [threading.Thread(target=run) for _ in range(n)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    contenders = {"4 threads": lambda: python_threads(4), "1 thread": lambda: python_threads(1)}
    report(f"decode, Python threads, {len(batch)} files", race(contenders, rounds), "4 threads",
           ["1 thread"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("photos", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--core", type=int, default=None, help="the core of the single-thread cases")
    ap.add_argument("--cores", default=None, help="cores of the threaded cases, e.g. 0-7")
    ap.add_argument("--skip-threads", action="store_true")
    ap.add_argument("--threads-only", action="store_true")
    args = ap.parse_args()

    allowed = sorted(os.sched_getaffinity(0))
    core = args.core if args.core is not None else allowed[-1]
    if args.cores:
        lo, _, hi = args.cores.partition("-")
        cores = set(range(int(lo), int(hi or lo) + 1))
    else:
        cores = set(allowed[:8])

    files, images = [], []
    for path in args.photos:
        stem = os.path.splitext(os.path.basename(path))[0][:12]
        for w, h in ((1920, 1080), (4000, 3000)):
            im = photo_at(path, w, h)
            images.append((f"{w}x{h} {stem}", np.asarray(im)))
            for q in (75, 95):
                for prog in (False, True):
                    files.append((f"{w}x{h} q{q}{' prog' if prog else ''} {stem}",
                                  jpeg(im, q, prog)))
    print(f"vrjpeg {vrjpeg.__version__}, Pillow {Image.__version__}, "
          f"OpenCV {cv2.__version__ if cv2 else 'absent'}; {args.rounds} rounds", flush=True)

    if not args.threads_only:
        os.sched_setaffinity(0, {core})
        print(f"-- one thread, pinned to core {core}")
        single_thread(files, images, args.rounds)
    if not args.skip_threads:
        os.sched_setaffinity(0, cores)
        print(f"-- threads, on cores {sorted(cores)}")
        threaded(files, args.rounds, cores)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Rate-distortion bench: bytes against quality for our encoder's size options and cjpeg.

  /usr/bin/python3 bench/bench_rd.py [--build build] [--work build/rd] [--jobs 6]
                                     [--encoders a,b] [--qualities 50,60,...] [--images N]

Images: 1920x1080 cuts of real photographs (Debian's mate-backgrounds, fetched
with apt-get download when not at hand) and two synthetic ones (text on white,
a screen shot). Each encoder and setting gives a curve of size against score
over the qualities; scores come from libjxl's tools (butteraugli_main: max-norm
and 3-norm; ssimulacra_main) and PSNR over the RGB samples. The table is the
Bjontegaard delta rate of each setting against its reference (cjpeg -optimize,
or cjpeg -optimize -progressive for progressive settings), per metric and
image class: the mean log-rate difference over the score range both cover,
from log-rate interpolated piecewise linearly in the score. Results are cached in WORK/results.json.
"""
import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image

PHOTOS = [
    "nature/Garden.jpg", "nature/Wood.jpg", "nature/Aqua.jpg", "nature/TwoWings.jpg",
    "nature/Storm.jpg", "nature/RainDrops.jpg", "nature/Blinds.jpg", "nature/LadyBird.jpg",
    "nature/YellowFlower.jpg", "nature/Dune.jpg", "nature/FreshFlower.jpg",
    "abstract/Elephants_5640x3172.jpg", "desktop/GreenTraditional.jpg",
]

# name: (arguments, reference, environment)
ENCODERS = {
    "cjpeg-opt": (["cjpeg", "-optimize"], None, {}),
    "cjpeg-prog": (["cjpeg", "-optimize", "-progressive"], None, {}),
    # The tool encodes accurately by default; --fast is the library's plain path.
    "vr-opt-fast": (["vr", "--optimize", "--fast"], "cjpeg-opt", {}),
    "vr-opt": (["vr", "--optimize"], "cjpeg-opt", {}),
    "vr-trellis": (["vr", "--optimize", "--trellis"], "cjpeg-opt", {}),
    "vr-dering": (["vr", "--optimize", "--dering"], "cjpeg-opt", {}),
    "vr-smallest": (["vr", "--smallest"], "cjpeg-opt", {}),
    "vr-prog": (["vr", "--progressive"], "cjpeg-prog", {}),
    "vr-prog-search": (["vr", "--progressive", "--scan-search"], "cjpeg-prog", {}),
    "vr-prog-smallest": (["vr", "--progressive", "--smallest"], "cjpeg-prog", {}),
}
# --smallest with each table set (--quant-table), baseline and progressive.
for _t in ["example", "flat", "robidoux", "csf"]:
    ENCODERS["vr-smallest-" + _t] = (["vr", "--smallest", "--quant-table", _t], "cjpeg-opt", {})
    ENCODERS["vr-prog-smallest-" + _t] = (
        ["vr", "--progressive", "--smallest", "--quant-table", _t], "cjpeg-prog", {})

QUALITIES = [50, 60, 70, 75, 80, 85, 90, 95]
METRICS = ["ssimulacra", "butteraugli", "butteraugli3", "psnr"]
HIGHER_BETTER = {"psnr"}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def photo_root(work):
    # VRJ_PHOTOS: the folder bench/fetch_photos.sh unpacked the package into.
    local = os.path.join(os.environ.get("VRJ_PHOTOS", "build/photos/extracted"), "usr/share/backgrounds/mate")
    if os.path.isdir(local):
        return local
    d = os.path.join(work, "deb")
    os.makedirs(d, exist_ok=True)
    if not os.path.isdir(os.path.join(d, "extracted")):
        run(["apt-get", "download", "mate-backgrounds"], cwd=d)
        deb = [f for f in os.listdir(d) if f.endswith(".deb")][0]
        run(["dpkg-deb", "-x", deb, "extracted"], cwd=d)
    return os.path.join(d, "extracted/usr/share/backgrounds/mate")


def make_images(work, count):
    imgdir = os.path.join(work, "img")
    os.makedirs(imgdir, exist_ok=True)
    root = photo_root(work)
    images = []
    for rel in PHOTOS[:count]:
        name = os.path.splitext(os.path.basename(rel))[0]
        out = os.path.join(imgdir, name + ".ppm")
        if not os.path.exists(out):
            # Cut to 16:9 and resampled to 1920x1080 (the painting: a 1920x1080
            # cut at its own resolution, so its fine texture stays).
            geo = ["-gravity", "center", "-crop", "1920x1080+0+0"] if "Elephants" in rel else \
                ["-resize", "1920x1080^", "-gravity", "center", "-extent", "1920x1080"]
            run(["convert", os.path.join(root, rel)] + geo + ["+repage", out])
        images.append(("photo", name, out))
    # Synthetic: black text on white, and a screen shot (window, bars, text,
    # flat colours, a gradient and an icon-like photo patch).
    text = os.path.join(imgdir, "text.ppm")
    if not os.path.exists(text):
        lines = " ".join(["The quick brown fox jumps over the lazy dog 0123456789."] * 2)
        cmd = ["convert", "-size", "1920x1080", "xc:white", "-font", "DejaVu-Sans", "-fill", "black"]
        y = 40
        for i, pt in enumerate([14, 16, 18, 20, 24, 28, 12, 14, 16, 18, 22, 32, 14, 16, 18, 20,
                                24, 13, 15, 17, 19, 26, 36]):
            cmd += ["-pointsize", str(pt), "-draw", "text 20,%d '%s'" % (y, lines[:150 - 2 * pt])]
            y += int(pt * 1.6) + 6
        run(cmd + ["-depth", "8", text])
    images.append(("synthetic", "text", text))
    screen = os.path.join(imgdir, "screen.ppm")
    if not os.path.exists(screen):
        patch = os.path.join(imgdir, PHOTOS and os.path.splitext(os.path.basename(PHOTOS[0]))[0] + ".ppm")
        cmd = ["convert", "-size", "1920x1080", "gradient:#3a6ea5-#1d2b3a", "-font", "DejaVu-Sans",
               "-fill", "#f0f0f0", "-draw", "rectangle 200,120 1500,900",
               "-fill", "#2b579a", "-draw", "rectangle 200,120 1500,160",
               "-fill", "#e1e1e1", "-draw", "rectangle 200,160 1500,200",
               "-fill", "#ffffff", "-draw", "rectangle 220,220 900,880",
               "-fill", "#d83b01", "-draw", "rectangle 1300,820 1480,870",
               "-fill", "#333333", "-draw", "rectangle 0,1040 1920,1080",
               "-fill", "white", "-pointsize", "18", "-draw", "text 215,147 'Document - Editor'",
               "-fill", "black", "-pointsize", "15"]
        for i in range(30):
            cmd += ["-draw", "text 235,%d 'Line %d of a document: parameters, results and notes %d'"
                    % (250 + 21 * i, i, i * 37)]
        for i, item in enumerate(["File", "Edit", "View", "Insert", "Format", "Tools", "Help"]):
            cmd += ["-draw", "text %d,186 '%s'" % (215 + 70 * i, item)]
        cmd += ["-fill", "white", "-draw", "text 1330,852 'Save'"]
        run(cmd + [screen])
        run(["convert", screen, "(", patch, "-resize", "560x380!", ")", "-geometry", "+920+220",
             "-composite", "-depth", "8", screen])
    images.append(("synthetic", "screen", screen))
    return images


def read_ppm(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"), dtype=np.float64)


def measure(args, img, enc, q):
    name, path = img[1], img[2]
    argv, _, env = ENCODERS[enc]
    with tempfile.TemporaryDirectory(dir=args.work) as tmp:
        jpg = os.path.join(tmp, "o.jpg")
        dec = os.path.join(tmp, "o.ppm")
        e = dict(os.environ)
        e.update(env)
        if argv[0] == "cjpeg":
            run(argv + ["-quality", str(q), "-outfile", jpg, path], env=e)
        else:
            tool = os.path.join(args.build, "tools", "vrjpeg")
            run([tool, "encode", "-q", str(q), "--threads", "1"] + argv[1:] + [path, jpg], env=e)
        size = os.path.getsize(jpg)
        r = run(["djpeg", "-outfile", dec, jpg])
        if r.stderr:
            raise RuntimeError("djpeg warns on %s %s q%d: %s" % (name, enc, q, r.stderr))
        b = run(["butteraugli_main", path, dec, "--pnorm", "3"]).stdout.decode().split()
        s = run(["ssimulacra_main", path, dec]).stdout.decode().split()
        a, d = read_ppm(path), read_ppm(dec)
        mse = float(np.mean((a - d) ** 2))
        psnr = 99.0 if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
    return {"image": name, "encoder": enc, "q": q, "bytes": size,
            "butteraugli": float(b[0]), "butteraugli3": float(b[-1]),
            "ssimulacra": float(s[0]), "psnr": psnr}


def bd_rate(ref, test, metric):
    """Mean rate difference (percent) of test against ref at equal score: the
    log-rates interpolated piecewise linearly in the score (cubic fits swing
    wide on the noisy max-norm), averaged over the score range both cover."""
    def curve(points):
        pts = sorted(points, key=lambda p: p[metric])
        return (np.array([p[metric] for p in pts]),
                np.log(np.array([p["bytes"] for p in pts], dtype=np.float64)))
    xr, yr = curve(ref)
    xt, yt = curve(test)
    lo, hi = max(xr.min(), xt.min()), min(xr.max(), xt.max())
    if hi <= lo:
        return float("nan")
    grid = np.linspace(lo, hi, 200)
    d = np.mean(np.interp(grid, xt, yt) - np.interp(grid, xr, yr))
    return (math.exp(d) - 1) * 100


TIMED = [
    ("cjpeg -optimize", ["cjpeg", "-optimize"], 1),
    ("cjpeg -optimize -progressive", ["cjpeg", "-optimize", "-progressive"], 1),
    ("vrjpeg --optimize", ["vr", "--optimize"], 1),
    ("vrjpeg --smallest", ["vr", "--smallest"], 1),
    ("vrjpeg --progressive --smallest", ["vr", "--progressive", "--smallest"], 1),
    ("vrjpeg --smallest, 8 threads", ["vr", "--smallest"], 8),
    ("vrjpeg --progressive --smallest, 8 threads", ["vr", "--progressive", "--smallest"], 8),
]


def cpu_children():
    import resource
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timing(args, images):
    """Whole-tool encoding times (file in, file out), rounds interleaved: one
    core pinned for one thread, eight cores for eight."""
    import time
    tool = os.path.join(args.build, "tools", "vrjpeg")
    cores = sorted(os.sched_getaffinity(0))
    one, eight = str(cores[-1]), ",".join(map(str, cores[-8:]))
    times = {name: [] for name, _, _ in TIMED}
    with tempfile.TemporaryDirectory(dir=args.work) as tmp:
        out = os.path.join(tmp, "o.jpg")
        for _ in range(args.rounds):
            for img in images:
                for name, argv, threads in TIMED:
                    pin = ["taskset", "-c", one if threads == 1 else eight]
                    if argv[0] == "cjpeg":
                        cmd = pin + argv + ["-quality", "85", "-outfile", out, img[2]]
                    else:
                        cmd = pin + [tool, "encode", "-q", "85", "--threads", str(threads)] + \
                            argv[1:] + [img[2], out]
                    t = time.perf_counter()
                    c = cpu_children()
                    run(cmd)
                    used = cpu_children() - c if args.cpu else time.perf_counter() - t
                    times[name].append(used * 1000)
    print("Encoding %s per 1920x1080 image at quality 85 (ms; median, min-max over %d runs)"
          % ("CPU time (user + system, all threads)" if args.cpu else "time", args.rounds * len(images)))
    print("(x cjpeg: the ratio to cjpeg -optimize on the same image in the same round)")
    print("| setting | median | range | x cjpeg median | x cjpeg range |")
    print("|---|---|---|---|---|")
    base = times[TIMED[0][0]]
    for name, _, _ in TIMED:
        v = sorted(times[name])
        r = sorted(t / b for t, b in zip(times[name], base))
        print("| %s | %.1f | %.1f-%.1f | %.2f | %.2f-%.2f |" % (
            name, v[len(v) // 2], v[0], v[-1], r[len(r) // 2], r[0], r[-1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--work", default="build/rd")
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--encoders", default="cjpeg-opt,cjpeg-prog,vr-opt-fast,vr-opt,vr-trellis,vr-dering,"
                    "vr-smallest,vr-prog,vr-prog-search,vr-prog-smallest")
    ap.add_argument("--qualities", default=",".join(map(str, QUALITIES)))
    ap.add_argument("--images", type=int, default=len(PHOTOS))
    ap.add_argument("--only", default="", help="comma list of image names")
    ap.add_argument("--fresh", default="", help="encoders whose cached results are dropped")
    ap.add_argument("--against", default="", help="one reference for every setting")
    ap.add_argument("--time", action="store_true", help="encoding times instead of scores")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpu", action="store_true",
                    help="with --time: the processes' CPU time, steadier than wall time on a loaded machine")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    images = make_images(args.work, args.images)
    if args.only:
        images = [i for i in images if i[1] in args.only.split(",")]
    if args.time:
        timing(args, images[:4])
        return
    encoders = args.encoders.split(",")
    qualities = [int(q) for q in args.qualities.split(",")]
    cache_path = os.path.join(args.work, "results.json")
    cache = {}
    if os.path.exists(cache_path):
        with open(cache_path) as f:
            for r in json.load(f):
                cache[(r["image"], r["encoder"], r["q"])] = r
    for e in filter(None, args.fresh.split(",")):
        cache = {k: v for k, v in cache.items() if k[1] != e}
    todo = [(img, e, q) for img in images for e in encoders for q in qualities
            if (img[1], e, q) not in cache]
    with ThreadPoolExecutor(args.jobs) as pool:
        for r in pool.map(lambda t: measure(args, *t), todo):
            cache[(r["image"], r["encoder"], r["q"])] = r
    with open(cache_path, "w") as f:
        json.dump(sorted(cache.values(), key=lambda r: (r["image"], r["encoder"], r["q"])), f,
                  indent=0)

    print("Curves: mean bytes / mean ssimulacra / mean butteraugli over the photographs")
    print("| setting | " + " | ".join("q%d" % q for q in qualities) + " |")
    print("|---|" + "---|" * len(qualities))
    for e in encoders:
        cells = []
        for q in qualities:
            rs = [cache[(i[1], e, q)] for i in images if i[0] == "photo" and (i[1], e, q) in cache]
            cells.append("%dk %.4f %.2f" % (
                sum(r["bytes"] for r in rs) / len(rs) / 1000,
                sum(r["ssimulacra"] for r in rs) / len(rs),
                sum(r["butteraugli"] for r in rs) / len(rs)) if rs else "-")
        print("| %s | %s |" % (e, " | ".join(cells)))
    print()
    print("BD-rate (%%) against the reference, mean over the images of each class; "
          "qualities %s" % ",".join(map(str, qualities)))
    print("| setting | reference | class | " + " | ".join(METRICS) + " |")
    print("|---|---|---|" + "---|" * len(METRICS))
    for e in encoders:
        ref = args.against or ENCODERS[e][1]
        if ref == e:
            continue
        if not ref:
            continue
        for cls in ("photo", "synthetic"):
            cells = []
            for m in METRICS:
                vals = []
                for img in images:
                    if img[0] != cls:
                        continue
                    pr = [cache[(img[1], ref, q)] for q in qualities if (img[1], ref, q) in cache]
                    pt = [cache[(img[1], e, q)] for q in qualities if (img[1], e, q) in cache]
                    if len(pr) >= 4 and len(pt) >= 4:
                        v = bd_rate(pr, pt, m)
                        if not math.isnan(v):
                            vals.append(v)
                cells.append("%.1f" % (sum(vals) / len(vals)) if vals else "-")
            print("| %s | %s | %s | %s |" % (e, ref, cls, " | ".join(cells)))


if __name__ == "__main__":
    main()

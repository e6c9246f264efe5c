#!/usr/bin/python3
# accuracy_photos.py: the tool's accurate encoding against cjpeg's default on
# whole photographs and smooth wallpapers, at the same file size.
#
#   /usr/bin/python3 bench/accuracy_photos.py --tool build/tools/vrjpeg IMAGE...
#
# IMAGE: JPEG photographs or PNG wallpapers (bench/fetch_photos.sh fetches
# Debian's). A JPEG is reduced to half its size by 2 x 2 means first, so that
# no trace of its own block grid and tables is left to be matched again; a
# PNG is taken as it is. For q75, q85 and q95 each image goes
# through cjpeg (its defaults: -dct int, 4:2:0, standard tables) and through
# `vrjpeg encode` (its default, the accurate encoding) at the qualities around
# q; every file is decoded by djpeg (its defaults). The table gives cjpeg's
# PSNR against the source, ours read off our curve at cjpeg's size (log size,
# linear between the two qualities around it), ours at the same quality with
# its size against cjpeg's, and the library's default path (--fast). A PNG
# with alpha is laid over black first.
# Needs Debian's python3 with numpy and PIL, cjpeg and djpeg.
import argparse
import io
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image


def load(path):
    img = Image.open(path)
    if img.mode in ("RGBA", "LA", "P"):
        # Transparent wallpapers as a desktop shows them: over black.
        img = img.convert("RGBA")
        img = Image.alpha_composite(Image.new("RGBA", img.size, (0, 0, 0, 255)), img)
    img = img.convert("RGB")
    a = np.asarray(img, dtype=np.float64)
    if path.lower().endswith((".jpg", ".jpeg")):
        h, w = a.shape[0] // 2 * 2, a.shape[1] // 2 * 2
        a = a[:h, :w].reshape(h // 2, 2, w // 2, 2, 3).mean(axis=(1, 3))
    return np.clip(np.rint(a), 0, 255).astype(np.uint8)


def ppm(a):
    h, w, _ = a.shape
    return b"P6\n%d %d\n255\n" % (w, h) + a.tobytes()


def run(cmd, data=None):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


def djpeg(jpeg):
    img = Image.open(io.BytesIO(run(["djpeg", "-pnm"], jpeg)))
    return np.asarray(img.convert("RGB"), dtype=np.float64)


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b) ** 2)
    return 99.0 if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def ours(tool, src_ppm, q, fast, tmp):
    src = os.path.join(tmp, "src.ppm")
    out = os.path.join(tmp, "ours.jpg")
    with open(src, "wb") as f:
        f.write(src_ppm)
    run([tool, "encode", "--quiet", "-q", str(q)] + (["--fast"] if fast else []) + [src, out])
    with open(out, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--qualities", default="75,85,95")
    ap.add_argument("images", nargs="+")
    args = ap.parse_args()
    print("%-28s %3s %9s %9s %9s %7s %9s" %
          ("image", "q", "cjpeg dB", "ours@size", "ours@q", "size", "fast@q"))
    worst = 99.0
    with tempfile.TemporaryDirectory() as tmp:
        for path in args.images:
            src = load(path)
            data = ppm(src)
            name = "%s %dx%d" % (os.path.basename(path), src.shape[1], src.shape[0])
            for q in [int(x) for x in args.qualities.split(",")]:
                theirs = run(["cjpeg", "-quality", str(q)], data)
                ref = psnr(src, djpeg(theirs))
                curve = []
                for qq in range(max(1, q - 4), min(100, q + 4) + 1):
                    j = ours(args.tool, data, qq, False, tmp)
                    curve.append((qq, math.log(len(j)), psnr(src, djpeg(j))))
                target = math.log(len(theirs))
                at = None
                for (qa, sa, da), (qb, sb, db) in zip(curve, curve[1:]):
                    if (sa - target) * (sb - target) <= 0 and sa != sb:
                        at = da + (db - da) * (target - sa) / (sb - sa)
                same = [c for c in curve if c[0] == q][0]
                fast = psnr(src, djpeg(ours(args.tool, data, q, True, tmp)))
                print("%-28s %3d %9.2f %9s %9.2f %7.4f %9.2f" %
                      (name, q, ref, "%.2f" % at if at is not None else "-", same[2],
                       math.exp(same[1] - target), fast))
                if at is not None:
                    worst = min(worst, at - ref)
                sys.stdout.flush()
    print("smallest margin at cjpeg's size: %+.2f dB" % worst)


if __name__ == "__main__":
    main()

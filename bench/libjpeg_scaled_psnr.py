#!/usr/bin/python3
"""libjpeg_scaled_psnr: djpeg -scale on the drop-in libjpeg.so.62 against the system library.

usage: bench/libjpeg_scaled_psnr.py LIBDIR PHOTO... [--scales 1/2,1/4,1/8]
Each photograph is decoded by djpeg at each scale on both libraries; the
table gives the PSNR of the drop-in's output against the system's (99: the
same bytes). The goal is 40 dB on photos of every kind. Photos:
bench/fetch_photos.sh prints the paths of Debian's mate-backgrounds.
"""
import argparse
import io
import os
import subprocess

import numpy as np
from PIL import Image


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lib")
    ap.add_argument("photos", nargs="+")
    ap.add_argument("--scales", default="1/2,1/4,1/8")
    args = ap.parse_args()
    scales = args.scales.split(",")
    sysenv = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    ours = dict(sysenv, LD_LIBRARY_PATH=os.path.abspath(args.lib))

    def decode(env, scale, path):
        out = subprocess.run(["djpeg", "-scale", scale, path], env=env, stdout=subprocess.PIPE,
                             check=True).stdout
        return np.asarray(Image.open(io.BytesIO(out))).astype(np.float64)

    print("%-28s" % "photo" + "".join("%9s" % s for s in scales))
    for path in args.photos:
        cells = []
        for s in scales:
            a, b = decode(sysenv, s, path), decode(ours, s, path)
            if a.shape != b.shape:
                cells.append("size")
                continue
            mse = ((a - b) ** 2).mean()
            cells.append("%.2f" % (99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)))
        print("%-28s" % os.path.basename(path) + "".join("%9s" % c for c in cells), flush=True)


if __name__ == "__main__":
    main()

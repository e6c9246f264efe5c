#!/usr/bin/python3
"""libjpeg_photos: djpeg's common switches on real photographs, drop-in against the system library.

usage: bench/libjpeg_photos.py LIBDIR PHOTO...
The full-size counterpart of the client test: every photograph as it is and
re-encoded by the system's cjpeg as progressive and as 4:4:4, decoded by
djpeg with -scale, -grayscale, -dct fast -nosmooth, -dct float on both
libraries; prints the PSNR of the drop-in's output against the system's and
fails below 40 dB. Photos: bench/fetch_photos.sh.
"""
import io
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

LIBDIR = sys.argv[1]
SYSTEM = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
DROPIN = dict(SYSTEM, LD_LIBRARY_PATH=os.path.abspath(LIBDIR))
SWITCHES = [[], ["-scale", "1/2"], ["-scale", "1/4"], ["-scale", "1/8"], ["-grayscale"],
            ["-dct", "fast", "-nosmooth"], ["-dct", "float"]]
work = tempfile.mkdtemp(prefix="libjpeg_photos.")
worst, bad = 99.0, 0
for photo in sys.argv[2:]:
    stem = os.path.splitext(os.path.basename(photo))[0]
    ppm = os.path.join(work, "src.ppm")
    subprocess.run(["djpeg", "-outfile", ppm, photo], check=True, env=SYSTEM)
    files = [(stem, photo)]
    for kind, opts in (("progressive", ["-progressive"]), ("444", ["-sample", "1x1"])):
        out = os.path.join(work, f"{stem}.{kind}.jpg")
        subprocess.run(["cjpeg", "-quality", "90", *opts, "-outfile", out, ppm], check=True,
                       env=SYSTEM)
        files.append((f"{stem}.{kind}", out))
    for name, path in files:
        for sw in SWITCHES:
            a = subprocess.run(["djpeg", *sw, path], env=SYSTEM, stdout=subprocess.PIPE)
            b = subprocess.run(["djpeg", *sw, path], env=DROPIN, stdout=subprocess.PIPE)
            if a.returncode or b.returncode:
                print(f"{name:30} {' '.join(sw):20} exit {a.returncode} / {b.returncode}")
                bad += a.returncode != b.returncode
                continue
            x = np.asarray(Image.open(io.BytesIO(a.stdout))).astype(np.float64)
            y = np.asarray(Image.open(io.BytesIO(b.stdout))).astype(np.float64)
            if x.shape != y.shape:
                print(f"{name:30} {' '.join(sw):20} size {y.shape} instead of {x.shape}")
                bad += 1
                continue
            mse = ((x - y) ** 2).mean()
            q = 99.0 if mse == 0 else 10 * np.log10(255 ** 2 / mse)
            worst = min(worst, q)
            bad += q < 40
            print(f"{name:30} {' '.join(sw) or 'defaults':20} {q:6.2f} dB{'  BELOW 40' if q < 40 else ''}")
print(f"worst {worst:.2f} dB, {bad} cases failing")
sys.exit(1 if bad else 0)

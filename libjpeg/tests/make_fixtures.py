#!/usr/bin/python3
"""make_fixtures: the JPEG files of the drop-in's tests, made by the system's cjpeg and Pillow.

usage: make_fixtures.py OUTDIR
Writes a synthetic photograph-like image (odd size, gradients, edges, fine
texture) in the common kinds of JPEG, and damaged copies of them.
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image

# Fixtures are made by the system library whatever the caller's environment.
ENV = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}


def synthetic(width=301, height=203, seed=7):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    r = 128 + 100 * np.sin(x / 23.0) * np.cos(y / 31.0)
    g = 255 * x / width
    b = 255 * y / height
    img = np.stack([r, g, b], axis=-1)
    # Discs with edges a few pixels soft, as a lens draws them.
    for cx, cy, rad, col in [(80, 60, 35, (230, 50, 40)), (200, 140, 50, (40, 190, 70)),
                             (250, 40, 20, (50, 50, 220))]:
        d = np.sqrt((x - cx) ** 2 + (y - cy) ** 2)
        a = np.clip((rad - d) / 3.0 + 0.5, 0.0, 1.0)[..., None]
        img = img * (1 - a) + np.array(col, dtype=np.float64) * a
    img += rng.normal(0, 3, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def cjpeg(src, dst, *args):
    subprocess.run(["cjpeg", *args, "-outfile", dst, src], check=True, env=ENV)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    pixels = synthetic()
    ppm = os.path.join(out, "source.ppm")
    Image.fromarray(pixels).save(ppm)
    kinds = {
        "q90.420": ["-quality", "90"],
        "q95.444": ["-quality", "95", "-sample", "1x1"],
        "q75.422": ["-quality", "75", "-sample", "2x1"],
        "q85.gray": ["-quality", "85", "-grayscale"],
        "q90.progressive": ["-quality", "90", "-progressive"],
        "q80.restart": ["-quality", "80", "-restart", "3"],
        "q90.optimize": ["-quality", "90", "-optimize"],
    }
    for name, args in kinds.items():
        cjpeg(ppm, os.path.join(out, name + ".jpg"), *args)
    # CMYK (Adobe, inverted) and an ICC profile with a comment, through Pillow.
    Image.fromarray(pixels).convert("CMYK").save(os.path.join(out, "q90.cmyk.jpg"), quality=90)
    icc = bytearray(i & 0xFF for i in range(3000))
    icc[0:4] = (3000).to_bytes(4, "big")
    icc[4] = ord("v")
    icc[36:40] = b"acsp"
    Image.fromarray(pixels).save(os.path.join(out, "q90.icc.jpg"), quality=90,
                                 icc_profile=bytes(icc), comment=b"hello")
    # Damaged copies: cut short, and bytes overwritten inside the scans.
    with open(os.path.join(out, "q90.progressive.jpg"), "rb") as f:
        prog = f.read()
    with open(os.path.join(out, "cut.progressive.jpg"), "wb") as f:
        f.write(prog[: len(prog) * 3 // 5])
    with open(os.path.join(out, "q90.420.jpg"), "rb") as f:
        base = bytearray(f.read())
    with open(os.path.join(out, "cut.420.jpg"), "wb") as f:
        f.write(base[: len(base) // 2])
    rng = np.random.default_rng(3)
    for pos in rng.integers(len(base) // 3, len(base) - 4, 12):
        base[pos] = int(rng.integers(0, 255))
    with open(os.path.join(out, "corrupt.420.jpg"), "wb") as f:
        f.write(base)
    # Processes the codec does not decode: 12-bit, lossless, hierarchical.
    with open(os.path.join(out, "q90.420.jpg"), "rb") as f:
        clean = f.read()
    sof = clean.find(b"\xff\xc0")
    for name, code, precision in (("12bit", 0xC1, 12), ("lossless", 0xC3, 8),
                                  ("hierarchical", 0xC5, 8)):
        d = bytearray(clean)
        d[sof + 1] = code
        d[sof + 4] = precision
        with open(os.path.join(out, f"unsupported.{name}.jpg"), "wb") as f:
            f.write(d)
    # Markers where libjpeg stops (codes it does not know, a DC table of a
    # size over 15) or passes over them (TEM, a stray restart marker, DNL).
    eoi = len(clean) - 2
    dht = clean.find(b"\xff\xc4")
    dc = bytearray(clean)
    dc[dht + 5 + 16] = 16  # the first symbol of the first (DC) table
    for name, data in (("unknown-marker", clean[:2] + b"\xff\x42\x00\x04\x00\x00" + clean[2:]),
                       ("unknown-after-scan", clean[:eoi] + b"\xff\x48\x00\x04\x00\x00" + clean[eoi:]),
                       ("tem", clean[:2] + b"\xff\x01" + clean[2:]),
                       ("stray-rst", clean[:2] + b"\xff\xd3\x00\x04\x00\x00" + clean[2:]),
                       ("dnl", clean[:eoi] + b"\xff\xdc\x00\x04\x00\xcb" + clean[eoi:]),
                       ("dc-table", bytes(dc))):
        with open(os.path.join(out, f"corrupt.{name}.jpg"), "wb") as f:
            f.write(data)
    # A stray COM marker in a progressive scan whose length runs over the
    # next scan's header: the later refinement of that band comes out of
    # sequence, which libjpeg decodes over with a warning.
    sos = [i for i in range(len(prog) - 1) if prog[i] == 0xFF and prog[i + 1] == 0xDA]
    at = (sos[4] + sos[5]) // 2
    length = (sos[5] + sos[6]) // 2 - at - 2
    hidden = prog[:at] + b"\xff\xfe" + length.to_bytes(2, "big") + prog[at + 4:]
    with open(os.path.join(out, "corrupt.scan-hidden.jpg"), "wb") as f:
        f.write(hidden)
    with open(os.path.join(out, "junk.jpg"), "wb") as f:
        f.write(b"\x12\x34\x56 not a jpeg")
    with open(os.path.join(out, "empty.jpg"), "wb") as f:
        pass


if __name__ == "__main__":
    main()

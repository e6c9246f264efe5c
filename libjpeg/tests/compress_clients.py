#!/usr/bin/python3
"""compress_clients: real programs writing JPEG through the drop-in and through the system library.

Each case runs one client twice in the same run, once with the drop-in in
front (LD_LIBRARY_PATH) and once on the system libjpeg, and compares what
the system's djpeg makes of both outputs: sizes and PSNR for encoders
(the drop-in at most 5 % larger and at most 0.5 dB worse), identical
pixels for lossless transforms.

usage: compress_clients.py --lib DIR [--api PROGRAM] GROUP
       (GROUP: api, cjpeg, jpegtran, pillow, convert, tools, errors)
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

SIZE_SLACK = 1.05
PSNR_SLACK = 0.5


def synthetic_photo(width, height, seed):
    """Smooth shading, texture, noise and sharp edges: what photographs hold."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    img = np.zeros((height, width, 3))
    for c in range(3):
        fx, fy = rng.uniform(0.005, 0.05, 2)
        img[..., c] = 120 + 70 * np.sin(x * fx + c) * np.cos(y * fy - c)
        img[..., c] += 30 * np.sin((x + y) * rng.uniform(0.1, 0.4))
    img[height // 3 : height // 2, width // 4 : width // 2] += 60  # an edge
    img += rng.normal(0, 6, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def write_pnm(path, img):
    with open(path, "wb") as f:
        if img.ndim == 2:
            f.write(b"P5\n%d %d\n255\n" % (img.shape[1], img.shape[0]))
        else:
            f.write(b"P6\n%d %d\n255\n" % (img.shape[1], img.shape[0]))
        f.write(img.tobytes())


def read_pnm(data):
    # P5/P6 with a plain header, as djpeg writes them.
    parts = data.split(maxsplit=4)
    kind, w, h = parts[0], int(parts[1]), int(parts[2])
    raw = parts[4]
    n = 3 if kind == b"P6" else 1
    arr = np.frombuffer(raw[: w * h * n], np.uint8)
    return arr.reshape(h, w, n) if n == 3 else arr.reshape(h, w)


class Runner:
    def __init__(self, lib, preload):
        self.lib = lib
        self.preload = preload
        self.failures = 0

    def env(self, dropin, leaks=False):
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        if dropin:
            env["LD_LIBRARY_PATH"] = self.lib
            if self.preload:
                env["LD_PRELOAD"] = self.preload
                # The clients' own leaks are not ours to report; our own
                # test program must have none.
                if not leaks:
                    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        return env

    def run(self, args, dropin, stdin=None, check=True, leaks=False):
        p = subprocess.run(args, env=self.env(dropin, leaks), input=stdin, capture_output=True)
        if check and p.returncode != 0:
            raise RuntimeError("%s (%s) failed: %s" % (" ".join(args), "drop-in" if dropin else "system",
                                                     p.stderr.decode(errors="replace")))
        return p

    def decode(self, jpeg):
        """The system's djpeg: the independent reader of every output."""
        return read_pnm(self.run(["djpeg", "-pnm"], False, stdin=jpeg).stdout)

    def check(self, name, ok, detail):
        print("%-48s %s  %s" % (name, "ok  " if ok else "FAIL", detail))
        if not ok:
            self.failures += 1


def psnr(a, b):
    d = a.astype(np.float64) - b.astype(np.float64)
    mse = float(np.mean(d * d))
    return 99.0 if mse == 0 else 10 * np.log10(255.0 * 255.0 / mse)


def scan_headers(jpeg):
    """Each SOS as (component ids, Ss, Se, Ah, Al) with the table selectors its scan codes with."""
    out, i, progressive = [], 2, False
    while i + 4 <= len(jpeg) and jpeg[i] == 0xFF:
        marker, length = jpeg[i + 1], jpeg[i + 2] << 8 | jpeg[i + 3]
        if marker == 0xD9:
            break
        progressive = progressive or marker == 0xC2
        if marker == 0xDA:
            n = jpeg[i + 4]
            ss, se, a = jpeg[i + 5 + 2 * n], jpeg[i + 6 + 2 * n], jpeg[i + 7 + 2 * n]
            comps = []
            for k in range(n):
                cid, tables = jpeg[i + 5 + 2 * k], jpeg[i + 6 + 2 * k]
                dc = tables >> 4 if not progressive or (ss == 0 and a >> 4 == 0) else None
                ac = tables & 15 if not progressive or ss > 0 else None
                comps.append((cid, dc, ac))
            out.append((tuple(comps), ss, se, a >> 4, a & 15))
            i += 2 + length
            # Past the scan's data to the next marker that is not a restart.
            while i + 1 < len(jpeg) and not (jpeg[i] == 0xFF and jpeg[i + 1] != 0 and not 0xD0 <= jpeg[i + 1] <= 0xD7):
                i += 1
            continue
        i += 2 + length
    return out


def compare_encoders(r, name, ours, theirs, original):
    """Ours no more than 5 % larger and at most 0.5 dB worse than theirs."""
    a, b = r.decode(ours), r.decode(theirs)
    ref = original
    if a.ndim == 2 and ref.ndim == 3:  # gray output: against the original's luma
        rgb = ref.astype(np.float64)
        ref = 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]
        pa, pb = psnr(a, ref), psnr(b, ref)
        ok = len(ours) <= len(theirs) * SIZE_SLACK and pa >= pb - PSNR_SLACK
    else:
        pa, pb = psnr(a, ref), psnr(b, ref)
        ok = len(ours) <= len(theirs) * SIZE_SLACK and pa >= pb - PSNR_SLACK
    ok = ok and a.shape == b.shape
    r.check(name, ok, "size %d vs %d, PSNR %.2f vs %.2f dB" % (len(ours), len(theirs), pa, pb))


# ---------------------------------------------------------------------------


CJPEG_CASES = [
    ("q75", ["-quality", "75"]),
    ("q90", ["-quality", "90"]),
    ("q98", ["-quality", "98"]),
    ("q20 baseline", ["-quality", "20", "-baseline"]),
    ("q5 16-bit tables", ["-quality", "5"]),
    ("progressive", ["-quality", "85", "-progressive"]),
    ("optimize", ["-quality", "85", "-optimize"]),
    ("grayscale", ["-quality", "85", "-grayscale"]),
    ("grayscale progressive", ["-grayscale", "-progressive"]),
    ("restart 1 row", ["-restart", "1"]),
    ("restart 5 blocks", ["-restart", "5b"]),
    ("sample 1x1", ["-sample", "1x1"]),
    ("sample 2x1", ["-sample", "2x1"]),
    ("sample 1x2", ["-sample", "1x2"]),
    ("dct float", ["-dct", "float"]),
    ("dct fast", ["-dct", "fast"]),
    ("dct int q95", ["-dct", "int", "-quality", "95"]),
    ("rgb", ["-rgb"]),
    ("quality 90,70", ["-quality", "90,70"]),
    ("defaults", []),
]


def group_cjpeg(r, tmp):
    inputs = []
    for w, h, seed in [(397, 283, 1), (64, 64, 2), (17, 9, 3)]:
        inputs.append((synthetic_photo(w, h, seed), os.path.join(tmp, "in%d.ppm" % seed)))
    # Real photographs for the full-size run (--photo), read by the system's djpeg.
    for i, photo in enumerate(r.photos):
        with open(photo, "rb") as f:
            inputs.append((r.decode(f.read()), os.path.join(tmp, "photo%d.ppm" % i)))
    for img, ppm in inputs:
        h, w = img.shape[:2]
        write_pnm(ppm, img)
        for name, opts in CJPEG_CASES:
            ours = r.run(["cjpeg"] + opts + [ppm], True).stdout
            theirs = r.run(["cjpeg"] + opts + [ppm], False).stdout
            compare_encoders(r, "cjpeg %s %dx%d" % (name, w, h), ours, theirs, img)
    if r.photos:
        return
    # A gray source, and a scan script (written as the codec's own script of its kind).
    img = synthetic_photo(203, 101, 4)
    gray = img[..., 1].copy()
    pgm = os.path.join(tmp, "gray.pgm")
    write_pnm(pgm, gray)
    ours = r.run(["cjpeg", "-quality", "80", pgm], True).stdout
    theirs = r.run(["cjpeg", "-quality", "80", pgm], False).stdout
    a, b = r.decode(ours), r.decode(theirs)
    r.check("cjpeg gray source", len(ours) <= len(theirs) * SIZE_SLACK and psnr(a, gray) >= psnr(b, gray) - PSNR_SLACK,
            "size %d vs %d, PSNR %.2f vs %.2f" % (len(ours), len(theirs), psnr(a, gray), psnr(b, gray)))
    # Scan scripts: written as given (the same scans read back), or refused
    # with the same message.
    scans = os.path.join(tmp, "scans.txt")
    ppm = os.path.join(tmp, "in1.ppm")
    img = synthetic_photo(397, 283, 1)
    for name, script in [
            ("progressive script", "0,1,2: 0-0, 0, 1;\n0: 1-9, 0, 2;\n0: 10-63, 0, 2;\n1: 1-63, 0, 1;\n"
             "2: 1-63, 0, 1;\n0,1,2: 0-0, 1, 0;\n0: 1-63, 2, 1;\n0: 1-63, 1, 0;\n1: 1-63, 1, 0;\n"
             "2: 1-63, 1, 0;\n"),
            ("partial progressive script", "0,1,2: 0-0, 0, 1;\n0: 1-63, 0, 0;\n"),
            ("one scan per component", "0;\n1;\n2;\n"),
            ("two scans", "1;\n0 2;\n"),
            ("a component missing", "0;\n1;\n"),
            ("a band twice", "0,1,2: 0-0, 0, 0;\n0: 1-63, 0, 0;\n0: 1-63, 0, 0;\n")]:
        with open(scans, "w") as f:
            f.write(script)
        ours = r.run(["cjpeg", "-scans", scans, ppm], True, check=False)
        theirs = r.run(["cjpeg", "-scans", scans, ppm], False, check=False)
        if theirs.returncode != 0:
            r.check("cjpeg -scans (%s) refused" % name,
                    (ours.returncode, ours.stderr) == (theirs.returncode, theirs.stderr),
                    "status %d: %s" % (ours.returncode, ours.stderr.decode(errors="replace").strip()))
            continue
        compare_encoders(r, "cjpeg -scans (%s)" % name, ours.stdout, theirs.stdout, img)
        r.check("cjpeg -scans (%s) scans" % name, scan_headers(ours.stdout) == scan_headers(theirs.stdout),
                "%d scans" % len(scan_headers(theirs.stdout)))


JPEGTRAN_CASES = [
    ["-copy", "none"],
    ["-rotate", "90"],
    ["-rotate", "180"],
    ["-rotate", "270"],
    ["-flip", "horizontal"],
    ["-flip", "vertical"],
    ["-transpose"],
    ["-transverse"],
    ["-rotate", "90", "-trim"],
    ["-crop", "100x80+13+17"],
    ["-crop", "64x48+16+8", "-rotate", "180"],
    ["-optimize"],
    ["-progressive"],
    ["-progressive", "-optimize", "-rotate", "270"],
    ["-copy", "all"],
    ["-grayscale"],
    ["-restart", "2"],
]


def group_jpegtran(r, tmp):
    img = synthetic_photo(397, 283, 5)
    ppm = os.path.join(tmp, "t.ppm")
    write_pnm(ppm, img)
    sources = {
        "420": r.run(["cjpeg", "-quality", "85", ppm], False).stdout,
        "444 progressive": r.run(["cjpeg", "-sample", "1x1", "-progressive", ppm], False).stdout,
        "gray restart": r.run(["cjpeg", "-grayscale", "-restart", "1", ppm], False).stdout,
        "422": r.run(["cjpeg", "-sample", "2x1", ppm], False).stdout,
        "rgb": r.run(["cjpeg", "-rgb", ppm], False).stdout,
        "ycck": r.run(["convert", ppm, "-colorspace", "CMYK", "jpeg:-"], False).stdout,
    }
    # A source with an ICC profile of two chunks, kept by -copy all.
    icc = os.path.join(tmp, "icc.bin")
    with open(icc, "wb") as f:
        f.write(bytes(range(256)) * 300)
    sources["icc"] = r.run(["cjpeg", "-icc", icc, ppm], False).stdout
    # A scan script, written as given around the same coefficients.
    script = os.path.join(tmp, "tscans.txt")
    with open(script, "w") as f:
        f.write("0,1,2: 0-0, 0, 1;\n0: 1-63, 0, 1;\n2: 1-63, 0, 0;\n0,1,2: 0-0, 1, 0;\n0: 1-63, 1, 0;\n")
    ours = r.run(["jpegtran", "-scans", script], True, stdin=sources["420"]).stdout
    theirs = r.run(["jpegtran", "-scans", script], False, stdin=sources["420"]).stdout
    r.check("jpegtran -scans [420]", np.array_equal(r.decode(ours), r.decode(theirs)) and
            scan_headers(ours) == scan_headers(theirs), "size %d vs %d" % (len(ours), len(theirs)))
    for sname, src in sources.items():
        for opts in JPEGTRAN_CASES:
            ours = r.run(["jpegtran"] + opts, True, stdin=src, check=False)
            theirs = r.run(["jpegtran"] + opts, False, stdin=src, check=False)
            if theirs.returncode != 0 or ours.returncode != 0:
                # A request the transform refuses (gray from RGB): the same refusal.
                r.check("jpegtran %s [%s] refused" % (" ".join(opts), sname),
                        (ours.returncode, ours.stderr) == (theirs.returncode, theirs.stderr),
                        "status %d vs %d: %s" % (ours.returncode, theirs.returncode,
                                                 ours.stderr.decode(errors="replace").strip()))
                continue
            a, b = r.decode(ours.stdout), r.decode(theirs.stdout)
            same = a.shape == b.shape and np.array_equal(a, b)
            if "all" in opts:
                same = same and ours.stdout.count(b"ICC_PROFILE") == theirs.stdout.count(b"ICC_PROFILE")
            r.check("jpegtran %s [%s]" % (" ".join(opts), sname), same,
                    "size %d vs %d" % (len(ours.stdout), len(theirs.stdout)))


PILLOW_SAVE = r"""
import io, sys
from PIL import Image
import numpy as np
img = Image.open(sys.argv[1])
kw = eval(open(sys.argv[2]).read())
if "mode" in kw:
    img = img.convert(kw.pop("mode"))
out = io.BytesIO()
img.save(out, "JPEG", **kw)
sys.stdout.buffer.write(out.getvalue())
"""

PILLOW_META = r"""
import sys
from PIL import Image
im = Image.open(sys.argv[1])
icc = im.info.get("icc_profile") or b""
exif = im.info.get("exif") or b""
sys.stdout.write("%d %d %s %s %s" % (len(icc), len(exif), im.mode, im.info.get("progressive", 0),
                                     im.info.get("dpi")))
"""


def group_pillow(r, tmp):
    img = synthetic_photo(397, 283, 6)
    ppm = os.path.join(tmp, "p.ppm")
    write_pnm(ppm, img)
    icc = bytes(range(256)) * 300  # 76800 bytes: two APP2 chunks
    exif = b"Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x00"
    cases = [
        ("quality 90", {"quality": 90}),
        ("quality 50 optimize", {"quality": 50, "optimize": True}),
        ("progressive", {"quality": 80, "progressive": True}),
        ("subsampling 4:4:4", {"quality": 85, "subsampling": 0}),
        ("icc profile and exif", {"quality": 85, "icc_profile": icc, "exif": exif}),
        ("dpi", {"quality": 85, "dpi": (300, 300)}),
        ("qtables", {"qtables": "web_low"}),
        ("gray", {"mode": "L", "quality": 90}),
        ("cmyk", {"mode": "CMYK", "quality": 90}),
    ]
    for name, kw in cases:
        opts = os.path.join(tmp, "kw.txt")
        with open(opts, "w") as f:
            f.write(repr(kw))
        args = [sys.executable, "-c", PILLOW_SAVE, ppm, opts]
        ours = r.run(args, True).stdout
        theirs = r.run(args, False).stdout
        compare_encoders(r, "pillow save %s" % name, ours, theirs, img)
        path = os.path.join(tmp, "pil.jpg")
        with open(path, "wb") as f:
            f.write(ours)
        meta = r.run([sys.executable, "-c", PILLOW_META, path], False).stdout.decode()
        with open(path, "wb") as f:
            f.write(theirs)
        want = r.run([sys.executable, "-c", PILLOW_META, path], False).stdout.decode()
        r.check("pillow metadata %s" % name, meta == want, "%s vs %s" % (meta, want))


def group_convert(r, tmp):
    img = synthetic_photo(397, 283, 7)
    ppm = os.path.join(tmp, "c.ppm")
    write_pnm(ppm, img)
    for name, opts in [("quality 92", ["-quality", "92"]), ("interlace", ["-interlace", "Plane"]),
                       ("gray", ["-colorspace", "Gray"]), ("4:4:4", ["-sampling-factor", "1x1"])]:
        out = [os.path.join(tmp, "c_ours.jpg"), os.path.join(tmp, "c_sys.jpg")]
        r.run(["convert", ppm] + opts + ["jpeg:" + out[0]], True)
        r.run(["convert", ppm] + opts + ["jpeg:" + out[1]], False)
        ours, theirs = open(out[0], "rb").read(), open(out[1], "rb").read()
        compare_encoders(r, "convert %s" % name, ours, theirs, img)
    # CMYK, which ImageMagick asks to be stored as YCCK: the drop-in stores
    # CMYK (larger, no size bound); the samples must come back as well.
    tif = os.path.join(tmp, "c.tif")
    r.run(["convert", ppm, "-colorspace", "CMYK", tif], False)
    out = [os.path.join(tmp, "k_ours.jpg"), os.path.join(tmp, "k_sys.jpg")]
    r.run(["convert", tif, "-quality", "90", "jpeg:" + out[0]], True)
    r.run(["convert", tif, "-quality", "90", "jpeg:" + out[1]], False)
    p = [float(r.run(["compare", "-metric", "PSNR", tif, o, "null:"], False, check=False).stderr.split()[0])
         for o in out]
    r.check("convert CMYK", p[0] >= p[1] - PSNR_SLACK, "PSNR %.2f vs %.2f dB, size %d vs %d" % (
        p[0], p[1], os.path.getsize(out[0]), os.path.getsize(out[1])))


OPENCV_SAVE = r"""
import sys
import cv2
img = cv2.imread(sys.argv[1])
flags = [int(v) for v in sys.argv[2:]]
ok, buf = cv2.imencode(".jpg", img, flags)
sys.stdout.buffer.write(buf.tobytes())
"""


def group_tools(r, tmp):
    img = synthetic_photo(397, 283, 8)
    ppm = os.path.join(tmp, "e.ppm")
    write_pnm(ppm, img)
    # OpenCV's writer (cv2.IMWRITE_JPEG_QUALITY 1, _PROGRESSIVE 2, _OPTIMIZE 3, _RST_INTERVAL 4).
    for name, flags in [("quality 95", [1, 95]), ("progressive optimize", [1, 80, 2, 1, 3, 1]),
                        ("restart", [1, 85, 4, 3])]:
        args = [sys.executable, "-c", OPENCV_SAVE, ppm] + [str(f) for f in flags]
        compare_encoders(r, "opencv imencode %s" % name, r.run(args, True).stdout,
                         r.run(args, False).stdout, img)
    src = r.run(["cjpeg", "-quality", "88", ppm], False).stdout
    # exiftran rotates in place from the EXIF orientation or as told.
    if shutil.which("exiftran"):
        for opts in [["-9"], ["-2"], ["-1"]]:
            res = []
            for dropin in (True, False):
                path = os.path.join(tmp, "x%d.jpg" % dropin)
                with open(path, "wb") as f:
                    f.write(src)
                r.run(["exiftran", "-i"] + opts + [path], dropin)
                res.append(r.decode(open(path, "rb").read()))
            r.check("exiftran %s" % " ".join(opts), np.array_equal(res[0], res[1]), "")
    if shutil.which("jpegoptim"):
        for opts in [[], ["--all-progressive"], ["-m70"]]:
            outs = []
            for dropin in (True, False):
                d = os.path.join(tmp, "o%d" % dropin)
                os.makedirs(d, exist_ok=True)
                path = os.path.join(tmp, "src.jpg")
                with open(path, "wb") as f:
                    f.write(src)
                r.run(["jpegoptim", "-q", "-f", "-o", "-d", d] + opts + [path], dropin)
                outs.append(open(os.path.join(d, "src.jpg"), "rb").read())
            if opts and opts[0].startswith("-m"):
                compare_encoders(r, "jpegoptim %s" % " ".join(opts), outs[0], outs[1], r.decode(src))
            else:
                a, b = r.decode(outs[0]), r.decode(outs[1])
                r.check("jpegoptim %s" % " ".join(opts), np.array_equal(a, b),
                        "size %d vs %d" % (len(outs[0]), len(outs[1])))


def group_errors(r, tmp):
    img = synthetic_photo(64, 48, 9)
    ppm = os.path.join(tmp, "a.ppm")
    write_pnm(ppm, img)
    # Arithmetic coding is refused with libjpeg's own message, never a crash.
    p = r.run(["cjpeg", "-arithmetic", ppm], True, check=False)
    r.check("cjpeg -arithmetic refused", p.returncode == 1 and b"arithmetic" in p.stderr,
            "status %d: %s" % (p.returncode, p.stderr.decode(errors="replace").strip()))
    src = r.run(["cjpeg", ppm], False).stdout
    p = r.run(["jpegtran", "-arithmetic"], True, stdin=src, check=False)
    r.check("jpegtran -arithmetic refused", p.returncode == 1 and b"arithmetic" in p.stderr,
            "status %d" % p.returncode)
    p = r.run(["cjpeg", "-smooth", "10", ppm], True, check=False)
    r.check("cjpeg -smooth refused", p.returncode == 1 and b"omitted at compile time" in p.stderr,
            "status %d: %s" % (p.returncode, p.stderr.decode(errors="replace").strip()))
    # Damaged sources through jpegtran: refused (1) on both or written on both
    # (2 with a warning; whether the codec notices every kind of damage, bytes
    # after a scan's last block for one, is the decoder's matter).
    big = synthetic_photo(203, 157, 10)
    write_pnm(ppm, big)
    good = r.run(["cjpeg", "-quality", "90", ppm], False).stdout
    flipped = bytearray(good)
    for i in range(len(good) // 2, len(good) // 2 + 40):
        flipped[i] ^= 0x5A
    for name, data in [("cut short", good[: len(good) * 3 // 5]), ("flipped bytes", bytes(flipped))]:
        p = r.run(["jpegtran", "-rotate", "90"], True, stdin=data, check=False)
        q = r.run(["jpegtran", "-rotate", "90"], False, stdin=data, check=False)
        ok = (p.returncode == 1) == (q.returncode == 1)
        if ok and p.returncode != 1:
            a, b = r.decode(p.stdout), r.decode(q.stdout)
            ok = a.shape == b.shape
        r.check("jpegtran on a file %s" % name, ok, "status %d vs %d" % (p.returncode, q.returncode))
    write_pnm(ppm, img)
    # A bad scan script gets libjpeg's message.
    scans = os.path.join(tmp, "bad.txt")
    with open(scans, "w") as f:
        f.write("0,1,2: 0-0, 0, 0;\n0: 1-63, 0, 0;\n")  # components 1 and 2 never get AC
    p = r.run(["cjpeg", "-scans", scans, ppm], True, check=False)
    q = r.run(["cjpeg", "-scans", scans, ppm], False, check=False)
    r.check("cjpeg incomplete script", p.returncode == q.returncode, "status %d vs %d" % (p.returncode, q.returncode))


def group_api(r, tmp):
    """The C client's trace must be the same on both libraries."""
    ours = r.run([r.api], True, leaks=True).stdout.decode(errors="replace").splitlines()
    theirs = r.run([r.api], False).stdout.decode(errors="replace").splitlines()
    for i in range(max(len(ours), len(theirs))):
        a = ours[i] if i < len(ours) else "(missing)"
        b = theirs[i] if i < len(theirs) else "(missing)"
        if a != b:
            r.check("api trace line %d" % (i + 1), False, "\n    drop-in: %s\n    system:  %s" % (a, b))
    r.check("api trace", len(ours) == len(theirs), "%d lines" % len(ours))
    # A client table without a code the image needs: libjpeg writes a file
    # that its own djpeg calls corrupt; the drop-in stops with libjpeg's code.
    ours = r.run([r.api, "missing"], True, leaks=True).stdout.decode().strip()
    theirs = r.run([r.api, "missing"], False).stdout.decode().strip()
    r.check("api missing Huffman code", ours == "missing code: code 40" and theirs == "missing code: written",
            "%s / %s" % (ours, theirs))


GROUPS = {
    "api": group_api,
    "cjpeg": group_cjpeg,
    "jpegtran": group_jpegtran,
    "pillow": group_pillow,
    "convert": group_convert,
    "tools": group_tools,
    "errors": group_errors,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True, help="folder holding the drop-in libjpeg.so.62")
    ap.add_argument("--preload", default="", help="a sanitizer runtime to preload into the clients")
    ap.add_argument("--api", default="", help="the compress_api_test program (group api)")
    ap.add_argument("--photo", action="append", default=[], help="also encode this JPEG's pixels (cjpeg)")
    ap.add_argument("group", choices=sorted(GROUPS))
    args = ap.parse_args()
    r = Runner(os.path.abspath(args.lib), args.preload)
    r.api = args.api
    r.photos = args.photo
    with tempfile.TemporaryDirectory() as tmp:
        GROUPS[args.group](r, tmp)
    if r.failures:
        print("%d case(s) failed" % r.failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

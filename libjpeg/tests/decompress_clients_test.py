#!/usr/bin/python3
"""decompress_clients_test: real client programs decode on the drop-in and on the system libjpeg.

usage: decompress_clients_test.py LIBDIR FIXTURES REGRESSION_DIR [PRELOAD]
Every case runs the same program twice in this run, once with LIBDIR in
front of the loader's path and once without, and compares what they make:
djpeg's switches, Pillow (open, load, draft), ImageMagick's convert, and
damaged or hostile files, which must end with the same exit status and no
crash. The exported symbols and their version tags must be the system's.
"""
import glob
import io
import os
import shutil
import subprocess
import sys

import numpy as np
from PIL import Image

LIBDIR, FIXTURES, REGRESSION = sys.argv[1:4]
PRELOAD = sys.argv[4] if len(sys.argv) > 4 else ""
SYSTEM_ENV = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
DROPIN_ENV = dict(SYSTEM_ENV, LD_LIBRARY_PATH=LIBDIR)
if PRELOAD:
    # A sanitizer build of the drop-in in programs that are not: its
    # runtime goes first (with the C++ runtime, whose throw it intercepts),
    # and the clients' own leaks and faults are not ours to judge (netpbm's
    # option parser reads past a buffer of its own).
    import tempfile
    supp = tempfile.NamedTemporaryFile("w", suffix=".supp", delete=False)
    supp.write("interceptor_via_lib:libnetpbm.so\n")
    supp.close()
    DROPIN_ENV.update(LD_PRELOAD=PRELOAD,
                      ASAN_OPTIONS=f"detect_leaks=0:suppressions={supp.name}")
failures = []


def run(cmd, env, timeout=120):
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def both(cmd, timeout=120):
    return run(cmd, SYSTEM_ENV, timeout), run(cmd, DROPIN_ENV, timeout)


def fail(case, why):
    failures.append(f"{case}: {why}")
    print(f"FAIL {case}: {why}")


def pixels(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB")).astype(np.float64)


def psnr(a, b):
    if a.shape != b.shape:
        return None
    mse = ((a - b) ** 2).mean()
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def compare(case, sys_out, our_out, bound=40.0):
    a, b = pixels(sys_out), pixels(our_out)
    q = psnr(a, b)
    if q is None:
        fail(case, f"size {b.shape} instead of {a.shape}")
    elif q < bound:
        fail(case, f"{q:.2f} dB below {bound} dB")
    else:
        print(f"ok   {case}: {q:.2f} dB")


GOOD = sorted(os.path.basename(p) for p in glob.glob(os.path.join(FIXTURES, "q*.jpg")))

# --- djpeg -------------------------------------------------------------------
DJPEG = [[], ["-scale", "1/2"], ["-scale", "1/4"], ["-scale", "1/8"], ["-grayscale"],
         ["-dct", "fast", "-nosmooth"], ["-dct", "float"], ["-bmp"], ["-targa"]]
for name in GOOD:
    path = os.path.join(FIXTURES, name)
    for args in DJPEG:
        case = f"djpeg {' '.join(args)} {name}"
        (rs, os_, es), (ro, oo, eo) = both(["djpeg", *args, path])
        if rs != ro or b"Sanitizer" in eo:
            fail(case, f"exit {ro} ({eo.decode(errors='replace').strip()}) instead of {rs}")
        elif rs == 0:
            # Scaled output averages the full-size samples as libjpeg does:
            # far closer than the 40 dB asked of every switch.
            compare(case, os_, oo, 48.0 if "-scale" in args else 40.0)

# The other N/8 scales (and a ratio between them, which takes the next
# larger), smooth and replicated chroma.
for name in ["q90.420.jpg", "q75.422.jpg"]:
    path = os.path.join(FIXTURES, name)
    for args in [["-scale", "3/8"], ["-scale", "5/8"], ["-scale", "7/8"], ["-scale", "9/8"],
                 ["-scale", "2/1"], ["-scale", "1/3"], ["-scale", "6/8", "-nosmooth"]]:
        case = f"djpeg {' '.join(args)} {name}"
        (rs, os_, es), (ro, oo, eo) = both(["djpeg", *args, path])
        if rs != ro:
            fail(case, f"exit {ro} ({eo.decode(errors='replace').strip()}) instead of {rs}")
        else:
            compare(case, os_, oo, 48.0)

# -colors: a colormapped image a viewer accepts, close to the full-colour one.
for name in ["q90.420.jpg", "q85.gray.jpg", "q90.progressive.jpg"]:
    path = os.path.join(FIXTURES, name)
    _, full, _ = run(["djpeg", path], SYSTEM_ENV)
    for args in [["-colors", "256"], ["-colors", "256", "-onepass"],
                 ["-colors", "16", "-dither", "none"]]:
        case = f"djpeg {' '.join(args)} -bmp {name}"
        rc, out, err = run(["djpeg", *args, "-bmp", path], DROPIN_ENV)
        if rc != 0:
            fail(case, f"exit {rc}: {err.decode(errors='replace').strip()}")
            continue
        im = Image.open(io.BytesIO(out))
        colors = im.getcolors(1 << 16)
        n = int(args[1])
        if im.mode not in ("P", "L") or colors is None or len(colors) > n:
            fail(case, f"mode {im.mode}, {len(colors or [])} colours")
            continue
        q = psnr(pixels(full), pixels(out))
        bound = 20.0 if n >= 256 else 18.0
        if q is None or q < bound:
            fail(case, f"{q} dB against the full-colour decode, below {bound}")
        else:
            print(f"ok   {case}: {len(colors)} colours, {q:.2f} dB")

# --- Pillow ------------------------------------------------------------------
PIL_LOAD = r"""
import sys, io
from PIL import Image
im = Image.open(sys.argv[1])
d = int(sys.argv[2])
if d > 1:
    im.draft(im.mode, ((im.size[0] + d - 1) // d, (im.size[1] + d - 1) // d))
im.load()
buf = io.BytesIO()
im.convert("RGB").save(buf, "PPM")
sys.stdout.buffer.write(buf.getvalue())
"""
for name in GOOD:
    path = os.path.join(FIXTURES, name)
    for d in [1, 2, 4, 8]:
        case = f"Pillow load draft 1/{d} {name}"
        (rs, os_, es), (ro, oo, eo) = both(["/usr/bin/python3", "-c", PIL_LOAD, path, str(d)])
        if rs != ro:
            fail(case, f"exit {ro} ({eo.decode(errors='replace').strip()[-200:]}) instead of {rs}")
        elif rs == 0:
            compare(case, os_, oo)

# --- ImageMagick ---------------------------------------------------------------
for name in GOOD:
    path = os.path.join(FIXTURES, name)
    case = f"convert {name} ppm:-"
    (rs, os_, es), (ro, oo, eo) = both(["convert", path, "ppm:-"])
    if rs != ro:
        fail(case, f"exit {ro} instead of {rs}")
    elif rs == 0:
        compare(case, os_, oo)

# ImageMagick's scaled loading (it asks libjpeg for a reduced size: 1/2,
# 1/4 and 3/8 here).
for name, size in [("q90.420.jpg", "150x100"), ("q90.progressive.jpg", "75x50"),
                   ("q90.420.jpg", "110x75")]:
    path = os.path.join(FIXTURES, name)
    case = f"convert -define jpeg:size={size} {name}"
    (rs, os_, es), (ro, oo, eo) = both(["convert", "-define", f"jpeg:size={size}", path, "ppm:-"])
    if rs != ro:
        fail(case, f"exit {ro} instead of {rs}")
    elif rs == 0:
        compare(case, os_, oo)

# --- netpbm's jpegtopnm: pixels, and the same messages (comments included) --
if shutil.which("jpegtopnm"):
    for name in ["q90.420.jpg", "q90.icc.jpg", "q85.gray.jpg", "q90.progressive.jpg"]:
        path = os.path.join(FIXTURES, name)
        for args in [[], ["-dct", "fast", "-nosmooth"], ["-comments"]]:
            case = f"jpegtopnm {' '.join(args)} {name}"
            (rs, os_, es), (ro, oo, eo) = both(["jpegtopnm", *args, path])
            if rs != ro or es != eo:
                fail(case, f"exit {ro} {eo[-200:]!r} instead of {rs} {es[-200:]!r}")
            elif rs == 0:
                compare(case, os_, oo)

# --- damaged and hostile files ------------------------------------------------
DAMAGED = sorted(glob.glob(os.path.join(FIXTURES, "cut.*.jpg")) +
                 glob.glob(os.path.join(FIXTURES, "corrupt.*.jpg")) +
                 glob.glob(os.path.join(FIXTURES, "unsupported.*.jpg")) +
                 [os.path.join(FIXTURES, n) for n in ["junk.jpg", "empty.jpg"]] +
                 glob.glob(os.path.join(REGRESSION, "*.jpg")))
# Files the codec refuses where libjpeg decodes on; each has its reason.
KNOWN = {
    # The codec refuses a scan that sends coefficients again, even when
    # tolerant; libjpeg decodes over them.
    "hostile-repeated-scans.jpg",
}
# djpeg decodes rows; jpegtran reads the coefficients (jpeg_read_coefficients).
for tool, path in [(t, p) for p in DAMAGED for t in ("djpeg", "jpegtran")]:
    name = os.path.basename(path)
    case = f"{tool} damaged {name}"
    (rs, _, es), (ro, _, eo) = both([tool, "-outfile", os.devnull, path], timeout=300)
    if ro < 0 or ro >= 128 or b"Sanitizer" in eo:
        fail(case, f"crashed: exit {ro}")
    elif rs != ro and name not in KNOWN:
        fail(case, f"exit {ro} ({eo.decode(errors='replace').strip()[:120]}) instead of {rs} "
             f"({es.decode(errors='replace').strip()[:120]})")
    elif name.startswith("unsupported.") and es != eo:
        fail(case, f"says {eo.decode(errors='replace').strip()!r}, "
             f"not {es.decode(errors='replace').strip()!r}")
    else:
        print(f"ok   {case}: exit {ro}")

# Pillow on damaged files: the same outcome (loaded, or the same exception),
# and with LOAD_TRUNCATED_IMAGES whatever the data holds.
PIL_DAMAGED = r"""
import sys
from PIL import Image, ImageFile
for truncated in (False, True):
    ImageFile.LOAD_TRUNCATED_IMAGES = truncated
    try:
        im = Image.open(sys.argv[1])
        im.load()
        print("loaded", im.size)
    except Exception as e:
        print(type(e).__name__)
"""
for path in sorted(glob.glob(os.path.join(FIXTURES, "cut.*.jpg")) +
                   glob.glob(os.path.join(FIXTURES, "corrupt.*.jpg"))):
    case = f"Pillow damaged {os.path.basename(path)}"
    (rs, os_, es), (ro, oo, eo) = both(["/usr/bin/python3", "-c", PIL_DAMAGED, path])
    if ro != rs or os_ != oo:
        fail(case, f"{oo.decode().split()} instead of {os_.decode().split()}")
    else:
        print(f"ok   {case}: {' '.join(oo.decode().split())}")

# --- exported symbols ---------------------------------------------------------


def exports(lib):
    out = subprocess.run(["objdump", "-T", lib], stdout=subprocess.PIPE, check=True).stdout
    syms = set()
    for line in out.decode().splitlines():
        parts = line.split()
        if len(parts) >= 3 and "*UND*" not in line and parts[-2].startswith("LIBJPEG"):
            syms.add((parts[-2], parts[-1]))
    return syms


system_lib = "/usr/lib/x86_64-linux-gnu/libjpeg.so.62"
if os.path.exists(system_lib):
    ours, theirs = exports(os.path.join(LIBDIR, "libjpeg.so.62")), exports(system_lib)
    if ours != theirs:
        fail("exports", f"missing {sorted(theirs - ours)}, extra {sorted(ours - theirs)}")
    else:
        print(f"ok   exports: {len(ours)} symbols with their version tags")

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)

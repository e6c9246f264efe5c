# decode against the C++ library's rows on the same options, the vrjpeg tool,
# and Pillow; every kind of input object.
import io
import mmap
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import vrjpeg
from conftest import TOOL, oracle_rows, pillow_rgb, psnr

# The library's options for a mode on a file of a colour space, written out
# here and not taken from the module.
CONVERSION = {
    ("RGB", "YCbCr"): ["out=rgb"],
    ("RGB", "gray"): ["out=rgb", "extended"],
    ("RGB", "CMYK"): ["out=rgb", "extended"],
    ("L", "YCbCr"): ["out=gray", "extended"],
    ("L", "gray"): [],
    ("CMYK", "CMYK"): [],
    ("RGB", "YCCK"): ["out=rgb", "extended"],
    ("L", "YCCK"): ["out=gray", "extended"],
    ("CMYK", "YCCK"): ["out=cmyk"],
}
SPACE = {"gray": "gray", "cmyk": "CMYK", "ycck": "YCCK"}

CASES = [(name, mode, scale, fast)
         for name in ["q85.420", "q95.444", "q75.422", "q75.440", "q80.420.progressive",
                      "q80.420.restart1", "q85.gray", "q90.cmyk", "q90.ycck"]
         for mode in ["RGB", "L", "CMYK"]
         for scale in [1, 2, 4, 8]
         for fast in [False, True]
         if (mode, SPACE.get(name.split(".")[1], "YCbCr")) in CONVERSION
         and (scale in (1, 4) or name in ("q85.420", "q80.420.progressive"))]


@pytest.mark.parametrize("name,mode,scale,fast", CASES,
                         ids=[f"{n}-{m}-s{s}-{'fast' if f else 'accurate'}" for n, m, s, f in CASES])
def test_decode_equals_the_library(files, name, mode, scale, fast):
    path = files[name]
    space = SPACE.get(name.split(".")[1], "YCbCr")
    options = list(CONVERSION[(mode, space)])
    if not fast:
        options += ["accurate", "smooth"]
    if scale > 1:
        options.append(f"scale={scale}")
    want, _ = oracle_rows(path, *options)
    if mode == "CMYK":
        want = 255 - want  # plain ink in the array
    got = vrjpeg.decode(path.read_bytes(), mode=mode, scale=scale, fast=fast)
    assert got.dtype == np.uint8 and got.flags.c_contiguous
    assert got.shape == want.shape
    assert np.array_equal(got, want)
    # The library's threads within the image give the same samples.
    assert np.array_equal(vrjpeg.decode(path, mode=mode, scale=scale, fast=fast, threads=3), want)


def test_shapes_and_scaled_sizes(files):
    h = vrjpeg.read_header(files["q85.420"])
    assert (h.width, h.height) == (197, 141)
    for scale in (1, 2, 4, 8):
        a = vrjpeg.decode(files["q85.420"], scale=scale)
        assert a.shape == (-(-141 // scale), -(-197 // scale), 3)
    assert vrjpeg.decode(files["q85.420"], mode="L").shape == (141, 197)
    assert vrjpeg.decode(files["q90.cmyk"], mode="CMYK").shape == (99, 150, 4)


def test_close_to_pillow(files):
    # An independent decoder of the same files: libjpeg through Pillow.
    for name in ("q85.420", "q95.444", "q80.420.progressive", "q85.gray", "q90.cmyk"):
        data = files[name].read_bytes()
        ours = vrjpeg.decode(data)
        theirs = pillow_rgb(data)
        assert ours.shape == theirs.shape
        assert psnr(ours, theirs) > 38, name
    cmyk = vrjpeg.decode(files["q90.cmyk"], mode="CMYK")
    pil = np.asarray(Image.open(files["q90.cmyk"]))  # Pillow gives plain ink too
    assert psnr(cmyk, pil) > 38


def read_netpbm(path):
    """PPM, PGM or PAM samples."""
    raw = Path(path).read_bytes()
    if raw.startswith(b"P7"):
        head, body = raw.split(b"ENDHDR\n", 1)
        fields = dict(line.split(b" ", 1) for line in head.split(b"\n")[1:] if b" " in line)
        w, h, d = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH"))
        return np.frombuffer(body, np.uint8).reshape(h, w, d)
    return np.asarray(Image.open(path))


TOOL_CASES = [
    # (file, tool options, output, decode keywords)
    ("q85.420", [], "ppm", {}),
    ("q80.420.progressive", [], "ppm", {}),
    ("q80.420.restart1", [], "ppm", {}),
    ("q75.422", ["--fast"], "ppm", {"fast": True}),
    ("q85.420", ["--scale", "1/4"], "ppm", {"scale": 4}),
    ("q85.420", [], "pgm", {"mode": "L"}),
    ("q85.gray", [], "pgm", {"mode": "L"}),
    ("q90.cmyk", [], "pam", {"mode": "CMYK"}),
    ("q90.ycck", [], "pam", {"mode": "CMYK"}),
]


@pytest.mark.skipif(TOOL is None, reason="no vrjpeg tool in the build")
@pytest.mark.parametrize("name,options,ext,kw", TOOL_CASES,
                         ids=[f"{n}-{' '.join(o)}-{e}" for n, o, e, _ in TOOL_CASES])
def test_defaults_equal_the_tool(files, tmp_path, name, options, ext, kw):
    out = tmp_path / ("out." + ext)
    subprocess.run([TOOL, "--quiet", "decode", *options, str(files[name]), str(out)], check=True)
    assert np.array_equal(read_netpbm(out), vrjpeg.decode(files[name], **kw))


def test_every_input_object(files, tmp_path):
    path = files["q75.422"]
    data = path.read_bytes()
    want = vrjpeg.decode(data)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        from_mmap = vrjpeg.decode(m)
    inputs = [bytearray(data), memoryview(data), np.frombuffer(data, np.uint8),
              memoryview(b"xx" + data)[2:], str(path), path, Path(str(path))]
    for obj in inputs:
        assert np.array_equal(vrjpeg.decode(obj), want), type(obj)
    assert np.array_equal(from_mmap, want)


def test_array_owns_its_memory(small_jpeg):
    a = vrjpeg.decode(small_jpeg)
    b = vrjpeg.decode(small_jpeg)
    a[:] = 0  # writable, and not shared with another result
    assert b.any() and a.flags.writeable and a.flags.owndata is False
    assert a.base is not None

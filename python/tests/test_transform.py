# transform against jpegtran: the same coefficients, so the same pixels
# through one decoder; segments kept or dropped as asked.
import subprocess

import numpy as np
import pytest
from PIL import Image

import vrjpeg
from conftest import cjpeg, photo

CASES = [
    (dict(rotate=90), ["-rotate", "90"]),
    (dict(rotate=180), ["-rotate", "180"]),
    (dict(rotate=270), ["-rotate", "270"]),
    (dict(flip="horizontal"), ["-flip", "horizontal"]),
    (dict(flip="vertical"), ["-flip", "vertical"]),
    (dict(transpose=True), ["-transpose"]),
    (dict(transverse=True), ["-transverse"]),
    (dict(crop=(17, 9, 64, 40)), ["-crop", "64x40+17+9"]),
    (dict(rotate=90, crop=(0, 16, 50, 70)), ["-rotate", "90", "-crop", "50x70+0+16"]),
    (dict(grayscale=True), ["-grayscale"]),
    (dict(optimize=True), ["-optimize"]),
    (dict(progressive=True), ["-progressive"]),
]


def jpegtran(data, args):
    return subprocess.run(["jpegtran", "-trim", "-copy", "none", *args], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


@pytest.fixture(scope="module", params=["420", "444", "gray"])
def source(request):
    a = photo(203, 141)  # not whole MCUs either way: edges are dropped
    if request.param == "gray":
        return cjpeg(a[:, :, 0], "-grayscale", "-quality", "85")
    return cjpeg(a, "-quality", "85", "-sample", "2x2" if request.param == "420" else "1x1")


@pytest.mark.parametrize("ours,theirs", CASES, ids=[" ".join(t) for _, t in CASES])
def test_as_jpegtran(source, ours, theirs):
    got = vrjpeg.transform(source, copy="none", **ours)
    want = jpegtran(source, theirs)
    mode = "L" if ours.get("grayscale") or vrjpeg.read_header(source).components == 1 else "RGB"
    a = vrjpeg.decode(got, mode=mode)
    b = vrjpeg.decode(want, mode=mode)
    assert a.shape == b.shape
    assert np.array_equal(a, b)
    assert vrjpeg.read_header(got).progressive == bool(ours.get("progressive"))


def test_mirrors_what_decoding_shows():
    # Whole MCUs: the pixels move with the blocks, up to the IDCT's rounding.
    a = photo(128, 96)
    data = cjpeg(a, "-quality", "95", "-sample", "1x1")
    base = vrjpeg.decode(data).astype(int)
    turned = vrjpeg.decode(vrjpeg.transform(data, rotate=90)).astype(int)
    assert turned.shape == (128, 96, 3)
    diff = np.abs(turned - np.rot90(base, -1))
    assert diff.max() <= 4 and diff.mean() < 0.2
    flipped = vrjpeg.decode(vrjpeg.transform(data, flip="horizontal")).astype(int)
    diff = np.abs(flipped - base[:, ::-1])
    assert diff.max() <= 4 and diff.mean() < 0.2


def test_segments(tmp_path):
    exif = Image.Exif()
    exif[0x0112] = 6
    data = vrjpeg.encode(photo(64, 48), exif=exif.tobytes(), comment="kept", xmp="<x/>")
    everything = vrjpeg.read_header(vrjpeg.transform(data, rotate=90))
    assert everything.exif is not None and everything.comments == [b"kept"]
    assert everything.xmp == b"<x/>" and everything.jfif
    comments = vrjpeg.read_header(vrjpeg.transform(data, copy="comments"))
    assert comments.exif is None and comments.comments == [b"kept"] and comments.jfif
    nothing = vrjpeg.read_header(vrjpeg.transform(data, copy="none"))
    assert nothing.exif is None and nothing.comments == [] and nothing.xmp is None
    assert nothing.jfif
    cmyk = vrjpeg.encode(photo(32, 32, 4))
    assert vrjpeg.read_header(vrjpeg.transform(cmyk, copy="none")).adobe


def test_damaged_source_warns():
    data = cjpeg(photo(96, 64), "-quality", "85")
    cut = data[: len(data) // 2]
    with pytest.raises(vrjpeg.CorruptError):
        vrjpeg.transform(cut)
    with pytest.warns(vrjpeg.DamagedImageWarning):
        out = vrjpeg.transform(cut, strict=False, rotate=180)
    assert vrjpeg.decode(out).shape == (64, 96, 3)

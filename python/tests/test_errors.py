# Hostile and damaged inputs, strict and tolerant, and bad arguments: every
# one ends in its typed error or a warning, never in a crash.
import warnings

import numpy as np
import pytest

import vrjpeg
from conftest import cjpeg, oracle_rows, photo


def marker_at(data, code):
    i = data.index(bytes([0xFF, code]))
    return i


def with_size(data, width, height):
    """The file with its SOF0 frame size replaced."""
    i = marker_at(data, 0xC0)
    b = bytearray(data)
    b[i + 5:i + 7] = height.to_bytes(2, "big")
    b[i + 7:i + 9] = width.to_bytes(2, "big")
    return bytes(b)


def damaged(data):
    """Stuffed 0xFF bytes written over the middle of the entropy-coded data:
    codes the scan's tables do not hold."""
    b = bytearray(data)
    start = marker_at(data, 0xDA) + 20
    mid = start + (len(data) - start) // 2
    b[mid:mid + 40] = b"\xff\x00" * 20
    return bytes(b)


def patched(data, code, offset, value):
    b = bytearray(data)
    b[marker_at(data, code) + offset] = value
    return bytes(b)


@pytest.fixture(scope="module")
def good():
    return cjpeg(photo(160, 120), "-quality", "85")


def hostile(good):
    sof = marker_at(good, 0xC0)
    return {
        # name: (data, strict error, tolerant result: "warn" or an error)
        "zero bytes": (b"", vrjpeg.TruncatedError, vrjpeg.TruncatedError),
        "only SOI": (b"\xff\xd8", vrjpeg.TruncatedError, vrjpeg.TruncatedError),
        "junk": (bytes(range(256)) * 4, vrjpeg.CorruptError, vrjpeg.CorruptError),
        "a PNG": (b"\x89PNG\r\n\x1a\n" + bytes(100), vrjpeg.CorruptError, vrjpeg.CorruptError),
        "cut in the scan": (good[: len(good) * 2 // 3], vrjpeg.TruncatedError, "warn"),
        "cut after the frame": (good[: marker_at(good, 0xDA) + 4], vrjpeg.TruncatedError, "warn"),
        "cut in the markers": (good[: sof - 10], vrjpeg.TruncatedError, vrjpeg.TruncatedError),
        "junk in the scan": (damaged(good), vrjpeg.CorruptError, "warn"),
    "a restart marker out of place": (good[:len(good) // 2] + b"\xff\xd3" + good[len(good) // 2 + 2:],
                                      vrjpeg.CorruptError, "warn"),
        "zero width": (with_size(good, 0, 120), vrjpeg.CorruptError, vrjpeg.CorruptError),
        "arithmetic coding": (patched(good, 0xC0, 1, 0xC9), vrjpeg.UnsupportedError,
                              vrjpeg.UnsupportedError),
        "12-bit samples": (patched(good, 0xC0, 4, 12), vrjpeg.UnsupportedError,
                           vrjpeg.UnsupportedError),
        "huge declared size": (with_size(good, 65000, 65000), vrjpeg.LimitError,
                               vrjpeg.LimitError),
    }


CASES = ["zero bytes", "only SOI", "junk", "a PNG", "cut in the scan", "cut after the frame",
         "cut in the markers", "junk in the scan", "a restart marker out of place", "zero width", "arithmetic coding",
         "12-bit samples", "huge declared size"]


@pytest.mark.parametrize("case", CASES)
def test_hostile_inputs(good, case):
    data, strict_error, tolerant = hostile(good)[case]
    with pytest.raises(strict_error) as e:
        vrjpeg.decode(data)
    assert isinstance(e.value, vrjpeg.Error) and str(e.value) and e.value.index is None
    if tolerant == "warn":
        with pytest.warns(vrjpeg.DamagedImageWarning) as w:
            a = vrjpeg.decode(data, strict=False)
        assert a.shape == (120, 160, 3)
        assert w[0].message.count >= 1 and w[0].message.problems
        assert "damaged or incomplete" in str(w[0].message)
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(tolerant):
                vrjpeg.decode(data, strict=False)


def test_tolerant_rows_equal_the_library(good, tmp_path):
    for i, data in enumerate([good[: len(good) // 2], damaged(good)]):
        path = tmp_path / f"damaged{i}.jpg"
        path.write_bytes(data)
        want, problems = oracle_rows(path, "out=rgb", "accurate", "smooth", "tolerant")
        with pytest.warns(vrjpeg.DamagedImageWarning) as w:
            got = vrjpeg.decode(data, strict=False)
        assert problems >= 1 and w[0].message.count == problems
        assert np.array_equal(got, want)


def test_huge_declared_size_without_the_limit(good):
    data = with_size(good, 65000, 65000)
    with pytest.raises(vrjpeg.CorruptError):
        vrjpeg.decode(data, max_pixels=None, mode="L", scale=8)
    with pytest.warns(vrjpeg.DamagedImageWarning):
        a = vrjpeg.decode(data, max_pixels=None, mode="L", scale=8, strict=False)
    assert a.shape == (8125, 8125)
    with pytest.raises(vrjpeg.LimitError):
        vrjpeg.decode(good, max_pixels=160 * 120 - 1)
    assert vrjpeg.decode(good, max_pixels=160 * 120).shape == (120, 160, 3)
    assert vrjpeg.decode(good, max_pixels=1 << 80).shape == (120, 160, 3)


def test_warning_as_error(good):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(vrjpeg.DamagedImageWarning):
            vrjpeg.decode(good[:2000], strict=False)


def test_scan_limit(good):
    prog = cjpeg(photo(64, 64), "-progressive")
    assert vrjpeg.decode(prog).shape == (64, 64, 3)
    with pytest.raises(vrjpeg.CorruptError):
        vrjpeg.decode(prog, max_scans=3)
    assert vrjpeg.decode(prog, max_scans=0).shape == (64, 64, 3)


def test_outputs_the_file_cannot_give(good):
    with pytest.raises(vrjpeg.UnsupportedError):
        vrjpeg.decode(good, mode="CMYK")
    # The library's gray is the luma of gray, YCbCr and YCCK files only.
    with pytest.raises(vrjpeg.UnsupportedError):
        vrjpeg.decode(vrjpeg.encode(photo(16, 16, 4)), mode="L")


def test_read_header_errors(good):
    for data, error in [(b"", vrjpeg.TruncatedError), (b"junk" * 10, vrjpeg.CorruptError),
                        (good[:100], vrjpeg.TruncatedError)]:
        with pytest.raises(error):
            vrjpeg.read_header(data)
    with pytest.raises(FileNotFoundError):
        vrjpeg.read_header("/nonexistent/file.jpg")
    with pytest.raises(IsADirectoryError):
        vrjpeg.decode("/")


img = photo(16, 16)
BAD_ARGUMENTS = [
    (lambda g: vrjpeg.decode(g, mode="RGBA"), ValueError),
    (lambda g: vrjpeg.decode(g, scale=3), ValueError),
    (lambda g: vrjpeg.decode(g, threads=0), ValueError),
    (lambda g: vrjpeg.decode(g, max_scans=-1), ValueError),
    (lambda g: vrjpeg.decode(g, max_pixels=0), ValueError),
    (lambda g: vrjpeg.decode(g, max_pixels=-(1 << 80)), ValueError),
    (lambda g: vrjpeg.decode(g, max_pixels=1.5), TypeError),
    (lambda g: vrjpeg.decode(g, scale=2.0), TypeError),
    (lambda g: vrjpeg.decode(g, "RGB"), TypeError),  # options are keywords
    (lambda g: vrjpeg.decode(123), TypeError),
    (lambda g: vrjpeg.decode(None), TypeError),
    (lambda g: vrjpeg.decode(np.zeros(10, np.float32)), TypeError),
    (lambda g: vrjpeg.decode(np.zeros((10, 10), np.uint8)[:, ::2]), TypeError),
    (lambda g: vrjpeg.decode(""), ValueError),
    (lambda g: vrjpeg.decode_many(g), TypeError),  # bytes iterate as ints
    (lambda g: vrjpeg.decode_many([g, 5]), TypeError),
    (lambda g: vrjpeg.encode(img, quality=0), ValueError),
    (lambda g: vrjpeg.encode(img, quality=101), ValueError),
    (lambda g: vrjpeg.encode(img, subsampling="4:3:0"), ValueError),
    (lambda g: vrjpeg.encode(img, restart_rows=-1), ValueError),
    (lambda g: vrjpeg.encode(img.astype(np.float32)), TypeError),
    (lambda g: vrjpeg.encode(img.tolist()), TypeError),
    (lambda g: vrjpeg.encode(img[:, :, :2]), ValueError),
    (lambda g: vrjpeg.encode(np.zeros((0, 5, 3), np.uint8)), ValueError),
    (lambda g: vrjpeg.encode(np.zeros((4, 70000), np.uint8)), ValueError),
    (lambda g: vrjpeg.encode(np.zeros((4, 4, 3, 1), np.uint8)), ValueError),
    (lambda g: vrjpeg.encode(img, exif=5), TypeError),
    (lambda g: vrjpeg.transform(g, rotate=45), ValueError),
    (lambda g: vrjpeg.transform(g, flip="diagonal"), ValueError),
    (lambda g: vrjpeg.transform(g, flip=1), TypeError),
    (lambda g: vrjpeg.transform(g, crop=(0, 0, 0, 8)), ValueError),
    (lambda g: vrjpeg.transform(g, crop=(0, 0, 8)), ValueError),
    (lambda g: vrjpeg.transform(g, crop="8x8"), TypeError),
    (lambda g: vrjpeg.transform(g, copy="some"), ValueError),
]


@pytest.mark.parametrize("call,error", BAD_ARGUMENTS, ids=[str(i) for i in range(len(BAD_ARGUMENTS))])
def test_bad_arguments(good, call, error):
    with pytest.raises(error) as e:
        call(good)
    assert not isinstance(e.value, vrjpeg.Error)


def test_parameters_the_library_refuses(good):
    with pytest.raises(vrjpeg.ParameterError):
        vrjpeg.transform(good, crop=(100, 100, 100, 100))
    odd = cjpeg(photo(100, 75), "-quality", "80")  # not whole MCUs
    with pytest.raises(vrjpeg.ParameterError) as e:
        vrjpeg.transform(odd, rotate=90, perfect=True)
    assert isinstance(e.value, ValueError)


def test_mutated_files_end_in_errors_or_images():
    # Seeded byte mutations of small files of each kind: every call returns or
    # raises one of the documented errors, strict and tolerant alike.
    import random

    rng = random.Random(25)
    seeds = [cjpeg(photo(48, 32), "-quality", "80"), cjpeg(photo(48, 32), "-progressive"),
             cjpeg(photo(40, 24), "-restart", "1", "-sample", "1x1")]
    allowed = (vrjpeg.Error, OSError)
    for i in range(1500):
        b = bytearray(seeds[i % len(seeds)])
        for _ in range(rng.randint(1, 6)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        if rng.random() < 0.2:
            del b[rng.randrange(len(b)):]
        data = bytes(b)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vrjpeg.DamagedImageWarning)
            for call in (lambda: vrjpeg.decode(data, max_pixels=1 << 20),
                         lambda: vrjpeg.decode(data, strict=False, max_pixels=1 << 20, scale=2),
                         lambda: vrjpeg.read_header(data),
                         lambda: vrjpeg.transform(data, rotate=90, strict=False)):
                try:
                    call()
                except allowed:
                    pass

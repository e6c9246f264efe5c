# encode: Pillow reads every mode and subsampling, the quality matches
# cjpeg's at the same setting, metadata round trips, any array layout.
import io
import subprocess

import numpy as np
import pytest
from PIL import Image

import vrjpeg
from conftest import TOOL, cjpeg, photo, psnr

SAMPLING = {"4:4:4": "1x1", "4:2:2": "2x1", "4:2:0": "2x2", "4:4:0": "1x2", "4:1:1": "4x1"}
PIL_SUBSAMPLING = {"4:4:4": 0, "4:2:2": 1, "4:2:0": 2}


def pillow(data):
    im = Image.open(io.BytesIO(data))
    im.load()
    return im


@pytest.mark.parametrize("quality", [50, 85, 95])
@pytest.mark.parametrize("subsampling", list(SAMPLING))
def test_rgb_against_cjpeg(subsampling, quality):
    a = photo(203, 157)
    ours = vrjpeg.encode(a, quality=quality, subsampling=subsampling)
    im = pillow(ours)
    assert im.mode == "RGB" and im.size == (203, 157)
    if subsampling in PIL_SUBSAMPLING:
        from PIL import JpegImagePlugin
        assert JpegImagePlugin.get_sampling(im) == PIL_SUBSAMPLING[subsampling]
    theirs = cjpeg(a, "-quality", str(quality), "-sample", SAMPLING[subsampling])
    ours_db = psnr(np.asarray(im), a)
    theirs_db = psnr(np.asarray(pillow(theirs)), a)
    # At least what cjpeg gets, and not so much more that the quality differs.
    assert theirs_db - 0.3 <= ours_db <= theirs_db + 1.5, (ours_db, theirs_db)
    assert 0.8 < len(ours) / len(theirs) < 1.25


@pytest.mark.parametrize("shape", ["HW", "HW1"])
def test_gray(shape):
    g = photo(120, 77, 1)
    arr = g if shape == "HW" else g[:, :, None]
    data = vrjpeg.encode(arr, quality=90)
    im = pillow(data)
    assert im.mode == "L" and im.size == (120, 77)
    theirs = cjpeg(np.stack([g] * 3, axis=2), "-quality", "90", "-grayscale")
    assert abs(psnr(np.asarray(im), g) - psnr(np.asarray(pillow(theirs)), g)) < 1.0
    assert vrjpeg.read_header(data).color_space == "gray"


def test_cmyk_plain_ink():
    c = photo(90, 61, 4, seed=5)
    data = vrjpeg.encode(c, quality=92)
    im = pillow(data)
    assert im.mode == "CMYK" and im.size == (90, 61)
    h = vrjpeg.read_header(data)
    assert h.adobe and h.color_space == "CMYK"
    # Pillow reads Adobe CMYK as plain ink, as the array holds it.
    ref = io.BytesIO()
    Image.fromarray(c, "CMYK").save(ref, format="JPEG", quality=92)
    assert psnr(np.asarray(im), c) > psnr(np.asarray(pillow(ref.getvalue())), c) - 0.5
    assert psnr(vrjpeg.decode(data, mode="CMYK"), c) > 35


@pytest.mark.parametrize("kind", ["baseline", "optimize", "progressive", "restart", "fast",
                                  "threads"])
def test_modes_read_by_pillow(kind):
    a = photo(301, 203)
    opts = {"optimize": dict(optimize=True), "progressive": dict(progressive=True),
            "restart": dict(restart_rows=2), "fast": dict(fast=True),
            "threads": dict(threads=4)}.get(kind, {})
    data = vrjpeg.encode(a, quality=85, **opts)
    im = pillow(data)
    reference = psnr(np.asarray(pillow(cjpeg(a, "-quality", "85"))), a)
    assert psnr(np.asarray(im), a) > reference - 0.5
    h = vrjpeg.read_header(data)
    assert h.progressive == (kind == "progressive")
    if kind == "restart":
        assert h.restart_interval == 2 * -(-301 // 16)
    if kind == "threads":
        assert data == vrjpeg.encode(a, quality=85)  # the same bytes as one thread


def test_any_layout_same_bytes():
    a = photo(64, 40)
    want = vrjpeg.encode(np.ascontiguousarray(a[::-1, ::2]))
    assert vrjpeg.encode(a[::-1, ::2]) == want
    fortran = np.asfortranarray(a)
    assert vrjpeg.encode(fortran) == vrjpeg.encode(a)
    planar = np.ascontiguousarray(a.transpose(2, 0, 1)).transpose(1, 2, 0)
    assert vrjpeg.encode(planar) == vrjpeg.encode(a)
    g = photo(64, 40, 1)
    assert vrjpeg.encode(g[:, :, None]) == vrjpeg.encode(g)


def test_metadata_round_trip():
    a = photo(80, 60)
    from PIL import ImageCms
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    exif = Image.Exif()
    exif[0x0112] = 6
    exif_bytes = exif.tobytes()  # with its "Exif\0\0" prefix, as Pillow keeps it
    xmp = '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>'
    data = vrjpeg.encode(a, icc_profile=icc, exif=exif_bytes, xmp=xmp, comment="made here")
    im = pillow(data)
    assert im.info["icc_profile"] == icc
    assert im.getexif()[0x0112] == 6
    h = vrjpeg.read_header(data)
    assert h.icc_profile == icc and h.orientation == 6
    assert h.exif == exif_bytes[6:]
    assert h.xmp == xmp.encode() and h.comments == [b"made here"]
    # Pillow's own file comes back the same way.
    buf = io.BytesIO()
    Image.fromarray(a).save(buf, format="JPEG", icc_profile=icc, exif=exif_bytes)
    h2 = vrjpeg.read_header(buf.getvalue())
    assert h2.icc_profile == icc and h2.orientation == 6


def test_large_icc_profile_in_chunks():
    # Over three APP2 chunks; the bytes are any, with the size field right.
    body = bytes(range(256)) * 800
    icc = len(body).to_bytes(4, "big") + body[4:36] + b"acsp" + body[40:]
    data = vrjpeg.encode(photo(32, 32), icc_profile=icc)
    assert pillow(data).info["icc_profile"] == icc
    assert vrjpeg.read_header(data).icc_profile == icc
    with pytest.raises(vrjpeg.ParameterError):
        vrjpeg.encode(photo(32, 32), exif=b"II*\0" + bytes(70000))


TOOL_ENCODES = [
    # (image channels, tool options, encode keywords)
    (3, ["-q", "85"], dict(quality=85)),
    (3, ["-q", "75", "--fast"], dict(quality=75, fast=True)),
    (3, ["-q", "90", "--progressive"], dict(quality=90, progressive=True)),
    (3, ["-q", "80", "--sampling", "1x1"], dict(quality=80, subsampling="4:4:4")),
    (3, ["-q", "70", "--optimize", "--restart", "2"], dict(quality=70, optimize=True, restart_rows=2)),
    (1, ["-q", "75"], dict(quality=75)),
]


@pytest.mark.skipif(TOOL is None, reason="no vrjpeg tool in the build")
@pytest.mark.parametrize("channels,options,kw", TOOL_ENCODES,
                         ids=[" ".join(o) + f" {c}" for c, o, _ in TOOL_ENCODES])
def test_bytes_equal_the_tool(tmp_path, channels, options, kw):
    a = photo(97, 61, channels)
    src = tmp_path / ("in.ppm" if channels == 3 else "in.pgm")
    Image.fromarray(a).save(src)
    out = tmp_path / "out.jpg"
    subprocess.run([TOOL, "--quiet", "encode", *options, str(src), str(out)], check=True)
    assert out.read_bytes() == vrjpeg.encode(a, **kw)

# Shared fixtures of the vrjpeg tests: synthetic images, JPEGs made by cjpeg
# and Pillow, and the C++ row oracle and the vrjpeg tool of the build.
import io
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]


def _program(env, relative):
    path = os.environ.get(env) or str(ROOT / "build" / relative)
    return path if os.access(path, os.X_OK) else None


ROWS_ORACLE = _program("VRJPEG_ROWS_ORACLE", "python/vrjpeg_rows_oracle")
TOOL = _program("VRJPEG_TOOL", "tools/vrjpeg")


def photo(width, height, channels=3, seed=1):
    """A deterministic photo-like image: gradients, waves and some noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    planes = []
    for c in range(channels):
        p = (120 + 80 * np.sin(x / (9 + 4 * c) + c) * np.cos(y / (13 + 3 * c))
             + 40 * (x / width) - 30 * (y / height) + rng.normal(0, 6, (height, width)))
        # A few hard edges, as photographs have.
        p[height // 3: height // 2, width // 4: width // 2] += 60 * (c - 1)
        planes.append(p)
    a = np.clip(np.stack(planes, axis=2), 0, 255).astype(np.uint8)
    return a[:, :, 0] if channels == 1 else a


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def cjpeg(image, *args):
    """JPEG bytes of an array made by libjpeg's cjpeg."""
    buf = io.BytesIO()
    Image.fromarray(image).save(buf, format="PPM")
    return subprocess.run(["cjpeg", *args], input=buf.getvalue(), stdout=subprocess.PIPE,
                          check=True).stdout


def pillow_rgb(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))


def oracle_rows(path, *options):
    """(array, problems) of the C++ library's rows for a file on the options."""
    if ROWS_ORACLE is None:
        pytest.skip("no vrjpeg_rows_oracle (build the tree with its tests)")
    out = Path(str(path) + ".rows")
    subprocess.run([ROWS_ORACLE, str(path), str(out), *options], check=True)
    raw = out.read_bytes()
    head, rest = raw.split(b"\n", 1)
    w, h, c, problems = map(int, head.split())
    a = np.frombuffer(rest, np.uint8).reshape((h, w, c) if c > 1 else (h, w))
    return a, problems


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    """Named JPEG files of every kind the tests decode."""
    d = tmp_path_factory.mktemp("jpegs")
    rgb = photo(197, 141)
    gray = photo(197, 141, 1)
    made = {
        "q85.420": cjpeg(rgb, "-quality", "85"),
        "q95.444": cjpeg(rgb, "-quality", "95", "-sample", "1x1"),
        "q75.422": cjpeg(rgb, "-quality", "75", "-sample", "2x1"),
        "q75.440": cjpeg(rgb, "-quality", "75", "-sample", "1x2"),
        "q80.420.progressive": cjpeg(rgb, "-quality", "80", "-progressive"),
        "q80.420.restart1": cjpeg(rgb, "-quality", "80", "-restart", "1"),
        "q85.gray": cjpeg(gray, "-quality", "85", "-grayscale"),
    }
    buf = io.BytesIO()
    Image.fromarray(photo(150, 99, 4, seed=3), "CMYK").save(buf, format="JPEG", quality=90)
    made["q90.cmyk"] = buf.getvalue()
    # The same components read as YCCK: the Adobe segment's transform set to 2.
    ycck = bytearray(made["q90.cmyk"])
    adobe = ycck.index(b"Adobe")
    ycck[adobe + 11] = 2
    made["q90.ycck"] = bytes(ycck)
    paths = {}
    for name, data in made.items():
        p = d / (name + ".jpg")
        p.write_bytes(data)
        paths[name] = p
    return paths


@pytest.fixture(scope="session")
def small_jpeg():
    return cjpeg(photo(64, 48), "-quality", "80")


def have(program):
    return shutil.which(program) is not None

# Type stubs of the vrjpeg module (JPEG to NumPy and back with vrjpeg40).
import mmap
import os
from typing import Iterable, List, Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

# Bytes-like objects are read in place; str and os.PathLike are paths.
Data = Union[bytes, bytearray, memoryview, mmap.mmap, npt.NDArray[np.uint8], str, "os.PathLike[str]"]
Mode = Literal["RGB", "L", "CMYK"]
Subsampling = Literal["4:4:4", "4:2:2", "4:2:0", "4:4:0", "4:1:1"]

class Error(Exception):
    """A JPEG the codec cannot read or write; the message is the library's."""
    where: Optional[str]  # the raise site in the library, when the library raised
    index: Optional[int]  # decode_many: the failing input

class CorruptError(Error):
    """The data is not a valid JPEG stream: damaged, junk, or not JPEG."""

class TruncatedError(CorruptError):
    """The data ends before the image does (a cut file, zero bytes)."""

class UnsupportedError(Error):
    """A valid JPEG the codec does not handle, or an output it cannot give."""

class ParameterError(Error, ValueError):
    """Parameters the library refuses for this image."""

class LimitError(Error):
    """The image is larger than max_pixels allows."""

class DamagedImageWarning(UserWarning):
    """A damaged or cut JPEG decoded as far as it goes (strict=False)."""
    count: int
    problems: List[Tuple[str, int, int]]  # (kind, byte offset, scan or -1)

class Header:
    """What a JPEG's markers say before its first scan."""
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def components(self) -> int: ...
    @property
    def color_space(self) -> Literal["gray", "RGB", "YCbCr", "CMYK", "YCCK", "unknown"]: ...
    @property
    def mode(self) -> Optional[Mode]: ...
    @property
    def progressive(self) -> bool: ...
    @property
    def sampling(self) -> Tuple[Tuple[int, int], ...]: ...
    @property
    def subsampling(self) -> Optional[Subsampling]: ...
    @property
    def restart_interval(self) -> int: ...
    @property
    def orientation(self) -> int: ...
    @property
    def icc_profile(self) -> Optional[bytes]: ...
    @property
    def exif(self) -> Optional[bytes]: ...
    @property
    def xmp(self) -> Optional[bytes]: ...
    @property
    def comments(self) -> List[bytes]: ...
    @property
    def jfif(self) -> bool: ...
    @property
    def adobe(self) -> bool: ...

def read_header(data: Data) -> Header:
    """Parses the markers up to the first scan."""

def decode(
    data: Data,
    *,
    mode: Mode = "RGB",
    scale: Literal[1, 2, 4, 8] = 1,
    fast: bool = False,
    strict: bool = True,
    threads: int = 1,
    max_scans: int = 100,
    max_pixels: Optional[int] = 178956970,
) -> npt.NDArray[np.uint8]:
    """A C-contiguous uint8 array: (H, W, 3) RGB, (H, W) L, (H, W, 4) CMYK."""

def decode_many(
    inputs: Iterable[Data],
    *,
    threads: int = 8,
    mode: Mode = "RGB",
    scale: Literal[1, 2, 4, 8] = 1,
    fast: bool = False,
    strict: bool = True,
    max_scans: int = 100,
    max_pixels: Optional[int] = 178956970,
) -> List[npt.NDArray[np.uint8]]:
    """decode() of every input on a thread pool; results in order."""

def encode(
    image: npt.NDArray[np.uint8],
    *,
    quality: int = 85,
    subsampling: Subsampling = "4:2:0",
    progressive: bool = False,
    optimize: bool = False,
    restart_rows: int = 0,
    icc_profile: Optional[bytes] = None,
    exif: Optional[bytes] = None,
    xmp: Union[bytes, str, None] = None,
    comment: Union[bytes, str, None] = None,
    fast: bool = False,
    threads: int = 1,
) -> bytes:
    """JPEG bytes of a (H, W), (H, W, 1), (H, W, 3) or (H, W, 4) uint8 array."""

def transform(
    data: Data,
    *,
    rotate: Literal[0, 90, 180, 270] = 0,
    flip: Optional[Literal["horizontal", "vertical"]] = None,
    transpose: bool = False,
    transverse: bool = False,
    crop: Optional[Tuple[int, int, int, int]] = None,
    grayscale: bool = False,
    optimize: bool = False,
    progressive: bool = False,
    perfect: bool = False,
    copy: Literal["all", "comments", "none"] = "all",
    restart_rows: int = 0,
    strict: bool = True,
    max_scans: int = 100,
    threads: int = 1,
) -> bytes:
    """A lossless rewrite of a JPEG on its quantized coefficients."""

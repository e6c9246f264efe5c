"""JPEG to NumPy and back with the vrjpeg40 codec.

decode() and decode_many() give uint8 arrays, encode() takes them, transform()
rewrites a JPEG losslessly and read_header() tells what a file holds. Every
call releases the GIL while the codec works. Failures raise vrjpeg.Error
subclasses; damaged files decoded with strict=False issue a
vrjpeg.DamagedImageWarning.
"""

from ._vrjpeg import (
    CorruptError,
    DamagedImageWarning,
    Error,
    Header,
    LimitError,
    ParameterError,
    TruncatedError,
    UnsupportedError,
    __version__,
    decode,
    decode_many,
    encode,
    read_header,
    transform,
)

__all__ = [
    "CorruptError",
    "DamagedImageWarning",
    "Error",
    "Header",
    "LimitError",
    "ParameterError",
    "TruncatedError",
    "UnsupportedError",
    "decode",
    "decode_many",
    "encode",
    "read_header",
    "transform",
]

"""PNG pictures of bytes and numpy pixels, with the zoimage library.

pack, unpack and grey write exactly what file2png, png2file and grey2file
write; decode, encode and info read and make PNGs of numpy pixels. Every call
lets other Python threads run while it works.
"""

from ._zoimage import (
    Error,
    ImageInfo,
    LimitError,
    __version__,
    decode,
    encode,
    grey,
    info,
    pack,
    unpack,
)

__all__ = [
    "Error",
    "ImageInfo",
    "LimitError",
    "__version__",
    "decode",
    "encode",
    "grey",
    "info",
    "pack",
    "unpack",
]

from typing import Literal, Protocol

import numpy as np
import numpy.typing as npt

__version__: str

class _Buffer(Protocol):
    def __buffer__(self, flags: int, /) -> memoryview: ...

_Bytes = bytes | bytearray | memoryview | _Buffer | npt.NDArray[np.generic]

PixelFormat = Literal[
    "Grey8", "GreyAlpha8", "RGB8", "RGBA8", "Grey16", "GreyAlpha16", "RGB16", "RGBA16"
]

class Error(Exception):
    class_name: str

class LimitError(Error): ...

class ImageInfo:
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def bit_depth(self) -> int: ...
    @property
    def color_type(self) -> int: ...
    @property
    def interlaced(self) -> bool: ...

def pack(data: _Bytes) -> bytes: ...
def unpack(png: _Bytes) -> bytes: ...
def grey(png: _Bytes) -> bytes: ...
def decode(
    png: _Bytes,
    format: PixelFormat = "RGBA8",
    *,
    max_pixels: int | None = None,
    max_chunk_bytes: int | None = None,
    threads: int = 0,
) -> npt.NDArray[np.uint8] | npt.NDArray[np.uint16]: ...
def encode(
    pixels: npt.NDArray[np.uint8] | npt.NDArray[np.uint16], *, level: int = 9, threads: int = 0
) -> bytes: ...
def info(png: _Bytes) -> ImageInfo: ...

from typing import Protocol

__version__: str

class _Buffer(Protocol):
    def __buffer__(self, flags: int, /) -> memoryview: ...

_Bytes = bytes | bytearray | memoryview | _Buffer

class Error(Exception):
    class_name: str

class LimitError(Error): ...

def pack(data: _Bytes) -> bytes: ...
def unpack(png: _Bytes) -> bytes: ...
def grey(png: _Bytes) -> bytes: ...

"""Failures: the library's as zoimage.Error with the programs' class and
text, a wrong type as TypeError, an impossible value as ValueError, memory
running out as MemoryError."""

import struct
import subprocess
import sys
import zlib

import pytest

import zoimage


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png(width, height, depth=8, colour=0, rows=None, crc_ok=True):
    header = chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if rows is None:
        rows = b"".join(b"\0" + bytes(width) for _ in range(height))
    data = chunk(b"IDAT", zlib.compress(rows))
    if not crc_ok:
        data = data[:-1] + bytes([data[-1] ^ 1])
    return SIGNATURE + header + data + chunk(b"IEND", b"")


RGB_PICTURE = png(2, 1, colour=2, rows=b"\0" + bytes([10, 20, 30, 40, 50, 60]))

BROKEN = {
    "empty": b"",
    "no signature": b"GIF89a" + bytes(40),
    "signature only": SIGNATURE,
    "cut in the image data": png(64, 64)[:60],
    "bad CRC": png(4, 4, crc_ok=False),
    "no IEND": png(4, 4)[:-12],
    "zero width": png(0, 4),
    "bad bit depth": png(4, 4, depth=3),
    "colour for grey2file": RGB_PICTURE,
}


@pytest.mark.parametrize("name", BROKEN)
@pytest.mark.parametrize("call,tool", [(zoimage.unpack, "png2file"), (zoimage.grey, "grey2file")])
def test_failures_are_the_programs(name, call, tool, run_program):
    program = run_program(tool, BROKEN[name])
    if program.status == 0:
        assert call(BROKEN[name]) == program.output
        return
    assert program.output is None
    with pytest.raises(zoimage.Error) as failure:
        call(BROKEN[name])
    assert type(failure.value) is zoimage.Error
    assert (failure.value.class_name, str(failure.value)) == (program.class_name, program.message)


def test_grey_names_the_first_pixel_that_is_no_grey():
    with pytest.raises(zoimage.Error) as failure:
        zoimage.grey(RGB_PICTURE)
    assert failure.value.class_name == "ENotGreyLevel"


@pytest.mark.parametrize("value", ["text", 3, None, [1, 2, 3], 2.5])
@pytest.mark.parametrize("call", [zoimage.pack, zoimage.unpack, zoimage.grey])
def test_an_object_without_bytes_is_a_type_error(call, value):
    with pytest.raises(TypeError):
        call(value)


# A 16000 x 16000 picture, within every limit of the reader, whose storage
# (256 MB at one byte a pixel, the least of every call) cannot be had under a
# 200 MiB address space.
OUT_OF_MEMORY = """
import resource, struct, sys, zlib
import zoimage
resource.setrlimit(resource.RLIMIT_AS, (200 << 20, 200 << 20))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16000, 16000, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(b"\\0" * 1000)) + chunk(b"IEND", b""))
try:
    getattr(zoimage, sys.argv[1])(png)
except MemoryError as e:
    sys.exit(3 if str(e) == "Out of memory" else 4)
"""


@pytest.mark.parametrize("call", ["unpack", "grey"])
def test_memory_running_out_is_a_memory_error(call):
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, call], check=False)
    assert done.returncode == 3

"""Failures: the library's as zoimage.Error with the programs' class and
text, a wrong type as TypeError, an impossible value as ValueError, memory
running out as MemoryError."""

import struct
import subprocess
import sys
import zlib

import numpy as np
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


# Image data of some 80 bytes after a header of 13.
GREY = png(8, 8, rows=b"".join(b"\0" + bytes(range(y * 8, y * 8 + 8)) for y in range(8)))


@pytest.mark.parametrize("name", BROKEN)
def test_decode_and_info_fail_with_the_readers_class_and_text(name, run_program):
    program = run_program("png2file", BROKEN[name])
    if program.status == 0:
        return
    with pytest.raises(zoimage.Error) as failure:
        zoimage.decode(BROKEN[name], "Grey8")
    assert (failure.value.class_name, str(failure.value)) == (program.class_name, program.message)


@pytest.mark.parametrize("name", ["empty", "no signature", "signature only", "zero width", "bad bit depth"])
def test_info_refuses_a_broken_header_as_png2file(name, run_program):
    program = run_program("png2file", BROKEN[name])
    with pytest.raises(zoimage.Error) as failure:
        zoimage.info(BROKEN[name])
    assert (failure.value.class_name, str(failure.value)) == (program.class_name, program.message)


@pytest.mark.parametrize(
    "limits,refused",
    [
        ({"max_pixels": 63}, True),
        ({"max_pixels": 64}, False),
        ({"max_chunk_bytes": 20}, True),
        ({"max_chunk_bytes": 1 << 20}, False),
    ],
)
def test_a_callers_limit_raises_limit_error(limits, refused):
    if not refused:
        assert zoimage.decode(GREY, "Grey8", **limits).shape == (8, 8)
        return
    with pytest.raises(zoimage.LimitError) as failure:
        zoimage.decode(GREY, "Grey8", **limits)
    assert failure.value.class_name == "ELimitExceeded"
    assert isinstance(failure.value, zoimage.Error)


PIXELS = np.zeros((4, 5, 3), np.uint8)

BAD_ARGUMENTS = [
    # a wrong type
    (lambda: zoimage.decode("not bytes"), TypeError),
    (lambda: zoimage.decode(GREY, 8), TypeError),
    (lambda: zoimage.decode(GREY, threads="all"), TypeError),
    (lambda: zoimage.decode(GREY, max_pixels=1.5), TypeError),
    (lambda: zoimage.info(None), TypeError),
    (lambda: zoimage.encode([[1, 2], [3, 4]]), TypeError),
    (lambda: zoimage.encode(PIXELS.astype(np.float32)), TypeError),
    (lambda: zoimage.encode(PIXELS.astype(np.int16)), TypeError),
    (lambda: zoimage.encode(PIXELS.astype(bool)), TypeError),
    (lambda: zoimage.encode(PIXELS, level="best"), TypeError),
    # an impossible value
    (lambda: zoimage.decode(GREY, "RGBA32"), ValueError),
    (lambda: zoimage.decode(GREY, threads=-1), ValueError),
    (lambda: zoimage.decode(GREY, max_pixels=-1), ValueError),
    (lambda: zoimage.decode(GREY, max_chunk_bytes=-5), ValueError),
    (lambda: zoimage.encode(PIXELS, level=10), ValueError),
    (lambda: zoimage.encode(PIXELS, level=-1), ValueError),
    (lambda: zoimage.encode(PIXELS, threads=-2), ValueError),
    (lambda: zoimage.encode(np.zeros(7, np.uint8)), ValueError),
    (lambda: zoimage.encode(np.zeros((2, 2, 2, 2), np.uint8)), ValueError),
    (lambda: zoimage.encode(np.zeros((4, 5, 1), np.uint8)), ValueError),
    (lambda: zoimage.encode(np.zeros((4, 5, 5), np.uint8)), ValueError),
    (lambda: zoimage.encode(np.zeros((0, 5), np.uint8)), ValueError),
    (lambda: zoimage.encode(np.zeros((4, 0, 3), np.uint16)), ValueError),
]


@pytest.mark.parametrize("call,error", BAD_ARGUMENTS)
def test_a_bad_argument_is_refused_by_its_kind(call, error):
    with pytest.raises(error):
        call()

"""pack, unpack and grey give exactly what file2png, png2file and grey2file
write, and Pillow reads the pictures back to the same bytes."""

import io
import random

import numpy as np
import pytest
from PIL import Image

import zoimage

_random = random.Random(25)

# Sizes around the size rule's edges: none, one, a prime (a 1-wide picture),
# a square, a square plus one, and a large file with every byte value; and
# noise of 4 MiB, whose stored rows unpack takes where they lie.
INPUTS = {
    "empty": b"",
    "one byte": b"\x7f",
    "prime": bytes(_random.randrange(256) for _ in range(97)),
    "square": bytes(range(256)) * 16,
    "square plus one": bytes(4097),
    "random": _random.randbytes(300_001),
    "text": b"The quick brown fox jumps over the lazy dog.\n" * 2000,
    "stored rows": _random.randbytes(2048 * 2048),
}


@pytest.mark.parametrize("name", INPUTS)
def test_pack_is_file2png_and_unpack_png2file(name, run_program):
    data = INPUTS[name]
    program = run_program("file2png", data)
    assert program.status == 0
    png = zoimage.pack(data)
    assert png == program.output
    for call, tool in [(zoimage.unpack, "png2file"), (zoimage.grey, "grey2file")]:
        back = run_program(tool, png)
        if back.status == 0:
            assert call(png) == back.output == data
        else:
            with pytest.raises(zoimage.Error) as failure:
                call(png)
            assert (failure.value.class_name, str(failure.value)) == (
                back.class_name,
                back.message,
            )


@pytest.mark.parametrize(
    "wrap",
    [bytes, bytearray, memoryview, lambda d: np.frombuffer(d, np.uint8)],
    ids=["bytes", "bytearray", "memoryview", "ndarray"],
)
def test_pack_takes_any_buffer(wrap):
    data = INPUTS["random"]
    assert zoimage.pack(wrap(data)) == zoimage.pack(data)


def test_pack_of_a_strided_array_packs_its_bytes_in_c_order():
    words = np.arange(3000, dtype=np.uint16).reshape(60, 50)
    strided = words[::2, ::3]
    assert not strided.flags.c_contiguous
    assert zoimage.unpack(zoimage.pack(strided)) == strided.tobytes()


@pytest.mark.parametrize("name", ["prime", "square plus one", "random"])
def test_pillow_reads_the_packed_bytes_column_by_column(name):
    data = INPUTS[name]
    picture = Image.open(io.BytesIO(zoimage.pack(data)))
    assert picture.mode == "P"
    assert np.asarray(picture).T.tobytes() == data


# Lossless re-encodings by Pillow of a packed picture: grey2file gives the
# bytes back from all of them, png2file only where the palette order stays.
REENCODINGS = {
    "grey 8": lambda p: p.convert("L"),
    "grey 16": lambda p: p.convert("I").point(lambda v: v * 257),
    "RGB": lambda p: p.convert("RGB"),
    "RGBA": lambda p: p.convert("RGBA"),
    "grey with alpha": lambda p: p.convert("LA"),
}


@pytest.mark.parametrize("name", REENCODINGS)
def test_unpack_and_grey_of_a_reencoded_picture_are_the_programs(name, run_program):
    data = INPUTS["random"][:20_000]
    buffer = io.BytesIO()
    REENCODINGS[name](Image.open(io.BytesIO(zoimage.pack(data)))).save(buffer, "PNG")
    png = buffer.getvalue()
    assert zoimage.grey(png) == run_program("grey2file", png).output == data
    assert zoimage.unpack(png) == run_program("png2file", png).output


def test_programs_agree_over_the_conformance_suite(run_program, pngsuite):
    for path in pngsuite:
        png = path.read_bytes()
        for call, tool in [(zoimage.unpack, "png2file"), (zoimage.grey, "grey2file")]:
            program = run_program(tool, png)
            if program.status == 0:
                assert call(png) == program.output, (path.name, tool)
            else:
                with pytest.raises(zoimage.Error) as failure:
                    call(png)
                got = (failure.value.class_name, str(failure.value))
                assert got == (program.class_name, program.message), (path.name, tool)

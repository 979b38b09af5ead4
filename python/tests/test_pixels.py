"""decode, encode and info against Pillow, the programs and the PNG header's
own bytes."""

import io
import struct

import numpy as np
import pytest
from PIL import Image

import zoimage

RNG = np.random.default_rng(24)

# name: (channels, dtype, Pillow's mode of the same samples)
FORMATS = {
    "Grey8": (1, np.uint8, "L"),
    "GreyAlpha8": (2, np.uint8, "LA"),
    "RGB8": (3, np.uint8, "RGB"),
    "RGBA8": (4, np.uint8, "RGBA"),
    "Grey16": (1, np.uint16, "I;16"),
    "GreyAlpha16": (2, np.uint16, None),
    "RGB16": (3, np.uint16, None),
    "RGBA16": (4, np.uint16, None),
}


def random_pixels(name, height=37, width=53):
    channels, dtype, _ = FORMATS[name]
    shape = (height, width) if channels == 1 else (height, width, channels)
    return RNG.integers(0, np.iinfo(dtype).max + 1, size=shape, dtype=dtype)


def pillow_png(picture, **options):
    buffer = io.BytesIO()
    picture.save(buffer, "PNG", **options)
    return buffer.getvalue()


@pytest.mark.parametrize("name", FORMATS)
def test_encode_then_decode_gives_every_pixel_and_pillow_agrees(name):
    pixels = random_pixels(name)
    png = zoimage.encode(pixels)
    back = zoimage.decode(png, name)
    assert back.dtype == pixels.dtype and back.shape == pixels.shape
    np.testing.assert_array_equal(back, pixels)
    picture = Image.open(io.BytesIO(png))
    mode = FORMATS[name][2]
    if mode == "I;16":
        np.testing.assert_array_equal(np.asarray(picture).astype(np.uint16), pixels)
    elif mode is not None:
        np.testing.assert_array_equal(np.asarray(picture.convert(mode)), pixels)
    else:
        # Pillow reads 16-bit colour as its high bytes, grey and alpha as RGBA.
        high = (pixels >> 8).astype(np.uint8)
        if FORMATS[name][0] == 2:
            high = high[:, :, [0, 0, 0, 1]]
        np.testing.assert_array_equal(np.asarray(picture), high)


# Pillow's PNGs of each colour type, decoded as Pillow decodes them.
PILLOW_PICTURES = {
    "grey": (Image.fromarray(random_pixels("Grey8")), {}, "Grey8", "L"),
    "RGB": (Image.fromarray(random_pixels("RGB8")), {}, "RGB8", "RGB"),
    "RGBA": (Image.fromarray(random_pixels("RGBA8")), {}, "RGBA8", "RGBA"),
    "grey alpha": (Image.fromarray(random_pixels("GreyAlpha8"), "LA"), {}, "GreyAlpha8", "LA"),
    "palette": (Image.fromarray(random_pixels("RGB8")).quantize(200), {}, "RGB8", "RGB"),
    "palette with tRNS": (
        Image.fromarray(random_pixels("RGB8")).quantize(16),
        {"transparency": 3},
        "RGBA8",
        "RGBA",
    ),
    "palette 1 bit": (Image.fromarray(random_pixels("RGB8")).quantize(2), {"bits": 1}, "RGB8", "RGB"),
}


@pytest.mark.parametrize("name", PILLOW_PICTURES)
@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_decode_of_pillows_pictures_is_pillows(name, threads):
    picture, options, form, mode = PILLOW_PICTURES[name]
    png = pillow_png(picture, **options)
    expected = np.asarray(Image.open(io.BytesIO(png)).convert(mode))
    np.testing.assert_array_equal(zoimage.decode(png, form, threads=threads), expected)


def test_decode_owns_its_pixels():
    png = zoimage.encode(random_pixels("RGBA8"))
    pixels = zoimage.decode(png)
    assert pixels.flags.c_contiguous and pixels.flags.writeable
    assert type(pixels.base).__name__ == "PyCapsule"
    pixels[:] = 0  # the memory is the array's own, not the PNG's
    assert zoimage.decode(png).any()


def test_decode_grey8_of_a_packed_file_is_the_file_by_columns(run_program):
    data = RNG.integers(0, 256, size=54_321, dtype=np.uint8).tobytes()
    png = zoimage.pack(data)
    grey = zoimage.decode(png, "Grey8")
    assert grey.T.tobytes() == run_program("png2file", png).output == data


# Views of one picture in every layout: each is encoded as its C-order copy.
VIEWS = {
    "rows apart": lambda a: a[::2],
    "columns apart": lambda a: a[:, ::3],
    "reversed rows": lambda a: a[::-1],
    "reversed columns": lambda a: a[:, ::-1],
    "Fortran order": np.asfortranarray,
    "channels reordered": lambda a: a[:, :, ::-1],
    "one row": lambda a: a[5:6],
    "one column": lambda a: a[:, 7:8],
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
}


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("name", ["RGB8", "RGBA16"])
def test_encode_takes_any_strides(view, name):
    pixels = VIEWS[view](random_pixels(name))
    assert zoimage.encode(pixels) == zoimage.encode(np.ascontiguousarray(pixels, pixels.dtype.newbyteorder("=")))


@pytest.mark.parametrize("level", range(10))
def test_encode_at_each_level_keeps_the_pixels(level):
    pixels = random_pixels("RGB8") // 16  # compressible
    assert zoimage.encode(pixels, level=level, threads=1) == zoimage.encode(pixels, level=level)
    np.testing.assert_array_equal(zoimage.decode(zoimage.encode(pixels, level=level), "RGB8"), pixels)


def header_fields(png):
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", png[16:29])
    return (width, height, depth, colour, bool(interlace))


def info_fields(png):
    i = zoimage.info(png)
    return (i.width, i.height, i.bit_depth, i.color_type, i.interlaced)


@pytest.mark.parametrize("name", FORMATS)
def test_info_is_the_header_of_every_encoded_format(name):
    png = zoimage.encode(random_pixels(name))
    assert info_fields(png) == header_fields(png)


def test_info_and_decode_over_the_conformance_suite(pngsuite):
    pictures = [p for p in pngsuite if not p.name.startswith("x")]
    for path in pictures:
        png = path.read_bytes()
        assert info_fields(png) == header_fields(png), path.name
        rgba = zoimage.decode(png)
        assert rgba.shape == (header_fields(png)[1], header_fields(png)[0], 4), path.name
        # Pillow's RGBA is the same but for grey pictures of 16 bits (which it
        # clips instead of taking the high byte) or with a tRNS key.
        _, _, depth, colour, _ = header_fields(png)
        if colour != 0 or (depth != 16 and b"tRNS" not in png):
            expected = np.asarray(Image.open(path).convert("RGBA"))
            np.testing.assert_array_equal(rgba, expected, err_msg=path.name)


# One plane of levels encoded in forms that grey2file reads back as them.
GREY_FORMS = {
    "Grey8": lambda v: v,
    "Grey16": lambda v: v.astype(np.uint16) * 257,
    "GreyAlpha8": lambda v: np.stack([v, np.full_like(v, 255)], axis=2),
    "RGB8": lambda v: np.stack([v, v, v], axis=2),
}


@pytest.mark.parametrize("name", GREY_FORMS)
def test_grey2file_and_grey_read_an_encoded_grey_picture_by_columns(name, run_program):
    # 37 x 53 is the shape file2png gives 1,961 bytes, as grey2file asks.
    levels = random_pixels("Grey8", height=53, width=37)
    png = zoimage.encode(GREY_FORMS[name](levels))
    assert zoimage.grey(png) == run_program("grey2file", png).output == levels.T.tobytes()

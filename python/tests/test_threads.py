"""Calls on several Python threads at once, which the released interpreter
lock lets run side by side, give each thread its own right result."""

import random
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import zoimage

_random = random.Random(7)
FILES = [_random.randbytes(_random.randrange(1, 400_000)) for _ in range(16)]


def test_threads_pack_and_unpack_side_by_side():
    def round_trip(data):
        png = zoimage.pack(data)
        return zoimage.unpack(png), zoimage.grey(png)

    for workers in (2, 3, 8):
        with ThreadPoolExecutor(workers) as pool:
            for data, (back, grey) in zip(FILES, pool.map(round_trip, FILES)):
                assert back == data
                assert grey == data


RNG = np.random.default_rng(3)
PICTURES = [RNG.integers(0, 256, size=(300 + 7 * i, 200, 4), dtype=np.uint8) for i in range(12)]


def test_threads_encode_and_decode_side_by_side():
    def round_trip(pixels):
        png = zoimage.encode(pixels, threads=2)
        return png, zoimage.decode(png, threads=2)

    alone = [zoimage.encode(p, threads=1) for p in PICTURES]
    for workers in (2, 3, 8):
        with ThreadPoolExecutor(workers) as pool:
            for pixels, png, (made, back) in zip(PICTURES, alone, pool.map(round_trip, PICTURES)):
                assert made == png
                np.testing.assert_array_equal(back, pixels)

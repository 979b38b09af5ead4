"""Calls on several Python threads at once, which the released interpreter
lock lets run side by side, give each thread its own right result."""

import random
from concurrent.futures import ThreadPoolExecutor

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

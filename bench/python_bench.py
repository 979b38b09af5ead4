#!/usr/bin/python3
"""The Python module timed beside what a Python user has without it.

  cmake -S . -B build-bench -DZO_BUILD_BENCH=ON -DZO_BUILD_PYTHON=ON -DZO_BUILD_TESTS=OFF
  cmake --build build-bench -j8
  /usr/bin/python3 bench/python_bench.py --build build-bench [--files 2000] [--runs 5]

Rows (each side the median of --runs runs, taken in turn with the other
side's, after one warm-up):
- decode of a 4096 x 4096 photograph-like PNG (the benchmark's own maker,
  bench/rgba8_decode make) to RGBA8, on one thread and on all, beside
  numpy.asarray(Image.open(...).convert("RGBA"));
- --files mixed files from /usr/bin and /usr/lib packed by pack on two Python
  threads beside xargs -P2 file2png, and the PNGs unpacked to numpy arrays
  by unpack beside Pillow (np.asarray(...).T, the column order);
- the peak memory of one decode (VmHWM after clearing it) beside the result's
  size plus the PNG's.
Every result is checked against the other side's (exit 1 if they differ).
"""

import argparse
import io
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image

ARGS = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ARGS.add_argument("--build", required=True, type=pathlib.Path)
ARGS.add_argument("--files", type=int, default=2000)
ARGS.add_argument("--runs", type=int, default=5)
ARGS.add_argument("--side", type=int, default=4096)
OPTIONS = ARGS.parse_args()
BUILD = OPTIONS.build.resolve()
sys.path.insert(0, str(BUILD / "python"))
import zoimage  # noqa: E402

# The largest packed files are pictures of over 89 million pixels.
Image.MAX_IMAGE_PIXELS = None


def row(name, ours, theirs, target):
    ratio = ours / theirs
    print(f"{name:58} {ours * 1000:9.1f} ms {theirs * 1000:9.1f} ms {ratio:6.2f} x  (target <= {target})")


def fail(what):
    print("differs:", what)
    sys.exit(1)


def photo_rows(folder):
    path = folder / "photo.png"
    subprocess.run([str(BUILD / "bench" / "rgba8_decode"), "make", str(OPTIONS.side), str(path)], check=True)
    png = path.read_bytes()
    pillow = lambda: np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))
    if not np.array_equal(zoimage.decode(png), pillow()):
        fail("decode of the photograph vs Pillow's")
    print(f"photograph: {OPTIONS.side} x {OPTIONS.side}, {len(png):,} bytes; {os.cpu_count()} processors")
    one = lambda: zoimage.decode(png, threads=1)
    row("decode to RGBA8, threads=1 / Pillow", *side_by_side(one, pillow, OPTIONS.runs), 0.6)
    every = lambda: zoimage.decode(png)
    row("decode to RGBA8, all threads / Pillow", *side_by_side(every, pillow, OPTIONS.runs), 0.25)
    return path


def mixed_files(count):
    """count files spread evenly over every regular file of /usr/bin and
    /usr/lib in name order: programs, libraries, scripts, data."""
    every = []
    for top in ("/usr/bin", "/usr/lib"):
        for root, dirs, names in os.walk(top):
            dirs.sort()
            for name in sorted(names):
                p = pathlib.Path(root, name)
                if p.is_file() and not p.is_symlink() and p.stat().st_size > 0:
                    every.append(p)
    step = max(len(every) / count, 1)
    return [every[int(i * step)] for i in range(min(count, len(every)))]


def side_by_side(ours, theirs, runs):
    """Medians of runs taken in turn, so that a change of the machine's load
    falls on both sides."""
    ours()
    theirs()
    times = ([], [])
    for _ in range(runs):
        for work, kept in ((ours, times[0]), (theirs, times[1])):
            start = time.perf_counter()
            work()
            kept.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def batch_rows(folder):
    files = mixed_files(OPTIONS.files)
    datas = [p.read_bytes() for p in files]  # in the page cache for both sides
    print(f"{len(files)} files from /usr/bin and /usr/lib, {sum(map(len, datas)) / 1e6:.1f} MB")
    ours_dir, theirs_dir = folder / "ours", folder / "theirs"
    ours_dir.mkdir()
    theirs_dir.mkdir()
    names = [f"{i}.png" for i in range(len(files))]

    def pack_one(i):
        (ours_dir / names[i]).write_bytes(zoimage.pack(files[i].read_bytes()))

    def pack_all():
        with ThreadPoolExecutor(2) as pool:
            list(pool.map(pack_one, range(len(files))))

    arguments = "".join(f"{f}\0{theirs_dir / n}\0" for f, n in zip(files, names)).encode()

    def xargs_all():
        subprocess.run(["xargs", "-0", "-P2", "-n2", str(BUILD / "tools" / "file2png")],
                       input=arguments, check=True)

    row("pack, 2 Python threads / xargs -P2 file2png", *side_by_side(pack_all, xargs_all, OPTIONS.runs), 1.0)
    for n in names:
        if (ours_dir / n).read_bytes() != (theirs_dir / n).read_bytes():
            fail(f"pack's {n} vs file2png's")

    pngs = [(ours_dir / n).read_bytes() for n in names]
    ours = lambda: [np.frombuffer(zoimage.unpack(p), np.uint8) for p in pngs]
    theirs = lambda: [np.asarray(Image.open(io.BytesIO(p))).T.reshape(-1) for p in pngs]
    for a, b, d in zip(ours(), theirs(), datas):
        if not (a.tobytes() == b.tobytes() == d):
            fail("unpack vs Pillow vs the file")
    row("unpack to numpy / Pillow's np.asarray(...).T", *side_by_side(ours, theirs, OPTIONS.runs), 0.5)


PEAK = """
import sys
sys.path.insert(0, sys.argv[1])
import numpy, zoimage
def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
before = kib("VmRSS:")
png = open(sys.argv[2], "rb").read()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
pixels = zoimage.decode(png, threads=int(sys.argv[3]))
print(kib("VmHWM:") - before, pixels.nbytes, len(png))
"""


def peak_rows(photo):
    for threads in (1, 0):
        out = subprocess.run([sys.executable, "-c", PEAK, str(BUILD / "python"), str(photo), str(threads)],
                             check=True, capture_output=True, text=True).stdout.split()
        used, result, png = map(int, out)
        print(f"peak memory of decode, threads={threads}: {used / 1e6:.1f} MB above the start; "
              f"result {result / 1e6:.1f} MB + PNG {png / 1e6:.1f} MB; "
              f"{used / (result + png):.3f} x their sum (target <= 1.2 x the result + the PNG: "
              f"{(1.2 * result + png) / 1e6:.1f} MB)")


with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as scratch:
    print(f"zoimage {zoimage.__version__}; load average at the start {os.getloadavg()[0]:.1f}")
    photo = photo_rows(pathlib.Path(scratch))
    peak_rows(photo)
    batch_rows(pathlib.Path(scratch))
    print(f"load average at the end {os.getloadavg()[0]:.1f}")

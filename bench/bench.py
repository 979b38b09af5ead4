#!/usr/bin/python3
"""Times file2png and png2file against the floor programs and the tools people
would use instead, checks that ours and the floor write the same bytes, and
reports medians, ratios and peak memory. Driven by bench/run.sh."""

import argparse
import datetime
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time
import zlib
import tempfile

MIB = 1 << 20
LARGEST = 268435455  # the memory image's pixel limit
DEBIAN_PYTHON = "/usr/bin/python3"

PIL_PACK = """import sys
from PIL import Image
src, dst, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with open(src, 'rb') as f:
    data = f.read()
Image.frombytes('L', (h, w), data).transpose(Image.Transpose.TRANSPOSE).save(dst, compress_level=9)
"""
PIL_UNPACK = """import sys
from PIL import Image
with open(sys.argv[2], 'wb') as f:
    f.write(Image.open(sys.argv[1]).transpose(Image.Transpose.TRANSPOSE).tobytes())
"""
PIL_RGB = """import sys
from PIL import Image
with open(sys.argv[2], 'wb') as f:
    f.write(Image.open(sys.argv[1]).tobytes())
"""


class Mismatch(Exception):
    pass


class RunFailed(Exception):
    pass


def size_rule(n):
    limit = round(n**0.5) + 1
    if n == 0:
        return limit, 0
    w = min(limit, n)
    while n % w:
        w -= 1
    return w, n // w


def human(n):
    if n >= MIB and n % MIB == 0:
        return "%d MiB" % (n // MIB)
    if n >= 1024 and n % 1024 == 0:
        return "%d KiB" % (n // 1024)
    return "{:,} B".format(n)


class Bench:
    def __init__(self, args):
        self.smoke = args.smoke
        self.build = args.build
        self.notes = []
        self.tmp = tempfile.mkdtemp(prefix="zo-bench-", dir=self.memory_folder())
        self.log = os.path.join(self.tmp, "run.log")
        b = args.build
        self.measure_exe = os.path.join(b, "bench", "measure")
        self.file2png = os.path.join(b, "tools", "file2png")
        self.png2file = os.path.join(b, "tools", "png2file")
        self.floor_pack = os.path.join(b, "bench", "floor_file2png")
        self.floor_unpack = os.path.join(b, "bench", "floor_png2file")
        self.truecolour = os.path.join(b, "bench", "truecolour_png")
        self.rgba8 = os.path.join(b, "bench", "rgba8_decode")
        self.repeat = args.repeat or (3 if self.smoke else 5)
        self.pillow = self.detect_pillow()
        self.netpbm = all(shutil.which(t) for t in ("rawtopgm", "pamflip", "pnmtopng", "pngtopnm"))
        if not self.netpbm:
            self.notes.append("netpbm not installed: its columns are skipped.")
        # pigz -9 -z: zlib's level 9 on every core, the parallel packer to beat.
        self.pigz = shutil.which("pigz") is not None
        if not self.pigz:
            self.notes.append("pigz not installed: its columns are skipped.")
        self.inputs = []  # (case name, description)
        self.pack = []  # rows: case, n, {tool: stats}
        self.unpack = []
        self.truecolour_rows = []
        self.rgba8_rows = []  # rows: case, PNG bytes, {decoder: stats}, {decoder: stats on one core}
        self.series = []  # size, {direction: {tool: stats}}
        self.before = args.before_png2file
        # file2png on fewer cores: (label, taskset CPU list); all cores is the
        # main table. The first CPUs of this process's affinity.
        cpus = sorted(os.sched_getaffinity(0))
        self.core_sets = [("1 core", str(cpus[0]))]
        if len(cpus) > 1:
            self.core_sets.insert(0, ("2 cores", "%d,%d" % (cpus[0], cpus[1])))
        self.all_cores = "all %d cores" % len(cpus)
        if not shutil.which("taskset"):
            self.notes.append("taskset (util-linux) not found: the 1- and 2-core rows are skipped.")
            self.core_sets = []
        self.cores = []  # rows: case, n, {core label: {tool: stats}}
        # Cold runs: each after the page cache is dropped (where this process
        # may) and an idle pause, in which freed huge pages cool; for each page
        # policy: the build's own (huge pages for large blocks) and, given a
        # build with ZO_HUGE_PAGES=OFF, 4 KiB pages.
        self.policies = [("huge pages", b)]
        if args.build_4k:
            self.policies.append(("4 KiB pages", args.build_4k))
        self.idle = 0 if self.smoke else args.idle
        self.cold_repeat = 1 if self.smoke else 3
        self.dropped = None  # whether the page cache could be dropped
        self.cold = []  # rows: case, direction, {policy: (warm, cold)}

    def memory_folder(self):
        """Inputs and outputs live in tmpfs when it has room, so that the
        write-back of earlier runs' files to disk does not enter the times."""
        need = 64 * MIB if self.smoke else 2048 * MIB
        try:
            st = os.statvfs("/dev/shm")
            if st.f_bavail * st.f_frsize >= need and os.access("/dev/shm", os.W_OK):
                return "/dev/shm"
        except OSError:
            pass
        self.notes.append("No room in /dev/shm: files in %s, where disk write-back adds noise."
                          % tempfile.gettempdir())
        return None

    def detect_pillow(self):
        ok = (
            os.path.exists(DEBIAN_PYTHON)
            and subprocess.run(
                [DEBIAN_PYTHON, "-c", "import PIL"], stderr=subprocess.DEVNULL
            ).returncode
            == 0
        )
        if not ok:
            self.notes.append("Pillow (python3-pil) not installed: its columns are skipped.")
        return ok

    # --- running -------------------------------------------------------

    def run(self, stages, inp=None, out=None):
        cmd = [self.measure_exe]
        if inp:
            cmd += ["--in", inp]
        if out:
            cmd += ["--out", out]
        cmd += ["--log", self.log, "--"]
        for i, stage in enumerate(stages):
            cmd += (["--pipe"] if i else []) + [str(a) for a in stage]
        line = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        fields = dict(kv.split("=", 1) for kv in line.split())
        if any(s != "0" for s in fields["status"].split(",")):
            with open(self.log, errors="replace") as f:
                raise RunFailed("%s exited %s: %s" % (stages[0][0], fields["status"], f.read()[-2000:]))
        return {
            "wall": int(fields["wall_ns"]) / 1e9,
            "cpu": int(fields["cpu_ns"]) / 1e9,
            "rss": int(fields["rss_kib_sum"]) * 1024,
        }

    def time_tools(self, tools, n):
        """tools: {name: (stages, inp, out)}. One warm-up each, then rounds in
        which every tool runs once, so drift of the machine hits all alike."""
        for name, (stages, inp, out) in list(tools.items()):
            try:
                self.run(stages, inp, out)
            except RunFailed as e:
                if name in ("ours", "floor"):
                    raise
                self.notes.append("%s failed and was dropped from this case: %s" % (name, e))
                del tools[name]
        runs = {name: [] for name in tools}
        for _ in range(self.repeat):
            for name, (stages, inp, out) in tools.items():
                runs[name].append(self.run(stages, inp, out))
        stats = {}
        for name, rs in runs.items():
            stats[name] = {
                "wall": statistics.median(r["wall"] for r in rs),
                "cpu": statistics.median(r["cpu"] for r in rs),
                "rss_per_byte": max(r["rss"] for r in rs) / max(n, 1),
                "rss": max(r["rss"] for r in rs),
            }
        return stats

    def cool(self):
        """Lets the machine cool as after a pause: the page cache dropped
        where allowed, then idle seconds."""
        try:
            os.sync()
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")
            self.dropped = self.dropped is not False
        except OSError:
            self.dropped = False
        time.sleep(self.idle)

    def cold_case(self, case, src, png, n):
        """file2png and png2file of one case under each page policy: the
        median of back-to-back runs beside the median of cold ones."""
        for direction, exe, inp in (("file2png", "file2png", src), ("png2file", "png2file", png)):
            by = {}
            runs = {}
            for policy, build in self.policies:
                out = self.path("%s.cold.%s" % (case, direction))
                runs[policy] = [[os.path.join(build, "tools", exe), inp, out]]
            warm = self.time_tools({p: (st, None, None) for p, st in runs.items()}, n)
            cold = {p: [] for p in runs}
            for _ in range(self.cold_repeat):
                for policy, stages in runs.items():
                    self.cool()
                    cold[policy].append(self.run(stages)["wall"])
            for policy in runs:
                by[policy] = (warm[policy]["wall"], statistics.median(cold[policy]))
            self.cold.append((case, direction, by))
            out = self.path("%s.cold.%s" % (case, direction))
            if os.path.exists(out):
                os.remove(out)

    def cold_table(self):
        names = [p for p, _ in self.policies]
        lines = ["| case | direction | " + " | ".join("%s: warm, cold (×warm)" % p for p in names) + " |",
                 "|" + " --- |" * (2 + len(names))]
        for case, direction, by in self.cold:
            lines.append("| %s | %s | " % (case, direction) + " | ".join(
                "%.3f s, %.3f s (%.2f×)" % (by[p][0], by[p][1], by[p][1] / by[p][0]) for p in names) + " |")
        return "\n".join(lines)

    def cold_winner(self):
        """The policy with the least cold time over every case and direction."""
        totals = {p: sum(by[p][1] for _, _, by in self.cold) for p, _ in self.policies}
        return min(totals, key=totals.get), totals

    # --- inputs --------------------------------------------------------

    def path(self, name):
        return os.path.join(self.tmp, name)

    def make_random(self, name, n, seed):
        rng = random.Random(seed)
        with open(self.path(name), "wb") as f:
            left = n
            while left:
                k = min(left, 4 * MIB)
                f.write(rng.randbytes(k))
                left -= k
        return self.path(name)

    def make_zeros(self, name, n):
        with open(self.path(name), "wb") as f:
            left = n
            while left:
                k = min(left, 4 * MIB)
                f.write(bytes(k))
                left -= k
        return self.path(name)

    def make_headers(self, name, n):
        tar = subprocess.Popen(
            ["tar", "--sort=name", "-cf", "-", "-C", "/usr", "include"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        )
        data = tar.stdout.read(n)
        tar.stdout.close()
        tar.wait()
        if not data:
            raise RunFailed("tar of /usr/include produced nothing")
        how = "tar of /usr/include (sorted by name)"
        if len(data) < n:
            how += ", repeated to fill"
            data = (data * (n // len(data) + 1))[:n]
        else:
            how = "first %s of a %s" % (human(n), how)
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name), how

    def make_elf(self, name, n):
        found = []
        for entry in os.scandir("/usr/bin"):
            try:
                if not entry.is_file() or entry.is_symlink():
                    continue
                with open(entry.path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.append((entry.stat().st_size, entry.path))
            except OSError:
                continue
        found.sort(reverse=True)
        used, total = [], 0
        for size, p in found:
            if total >= n:
                break
            used.append((p, size))
            total += size
        if total < n:
            raise RunFailed("not enough ELF executables in /usr/bin for %d bytes" % n)
        with open(self.path(name), "wb") as out:
            left = n
            for p, _ in used:
                with open(p, "rb") as f:
                    chunk = f.read(left)
                out.write(chunk)
                left -= len(chunk)
        if len(used) == 1:
            p, size = used[0]
            how = "first %s of %s (%s)" % (human(n), p, human(size) if size < MIB else "%.0f MiB" % (size / MIB))
        else:
            how = "the %d biggest ELF files of /usr/bin concatenated (%s), cut at %s" % (
                len(used), ", ".join(os.path.basename(p) for p, _ in used), human(n))
        return self.path(name), how

    # --- tools ---------------------------------------------------------

    # A tool is (stages, output path, whether the launcher writes the last
    # stage's standard output there); single programs name it as an argument.
    def pack_tools(self, src, tag, n, competitors=True, cpus=None):
        w, h = size_rule(n)
        out = lambda t: self.path("%s.%s.png" % (tag, t))
        pin = ["taskset", "-c", cpus] if cpus else []
        tools = {
            "ours": ([pin + [self.file2png, src, out("ours")]], out("ours"), False),
            "floor": ([pin + [self.floor_pack, src, out("floor")]], out("floor"), False),
        }
        if competitors and self.pillow:
            tools["Pillow"] = ([[DEBIAN_PYTHON, "-c", PIL_PACK, src, out("Pillow"), w, h]],
                               out("Pillow"), False)
        if competitors and self.netpbm:
            tools["netpbm"] = ([["rawtopgm", h, w, src], ["pamflip", "-transpose"],
                                ["pnmtopng", "-compression", "9", "-nofilter"]], out("netpbm"), True)
        if self.pigz and (competitors or cpus):
            # The same bytes as the engine compresses, the PNG's scanlines, into
            # a bare zlib stream.
            tools["pigz"] = ([pin + ["pigz", "-9", "-z", "-c", self.scanlines(src)]], out("pigz"), True)
        return tools

    def unpack_tools(self, png, tag, n, competitors=True):
        w, h = size_rule(n)
        out = lambda t: self.path("%s.%s.out" % (tag, t))
        tools = {
            "ours": ([[self.png2file, png, out("ours")]], out("ours"), False),
            "floor": ([[self.floor_unpack, png, out("floor")]], out("floor"), False),
        }
        if competitors and self.before:
            tools["before"] = ([[self.before, png, out("before")]], out("before"), False)
        if competitors and self.pillow:
            tools["Pillow"] = ([[DEBIAN_PYTHON, "-c", PIL_UNPACK, png, out("Pillow")]],
                               out("Pillow"), False)
        if competitors and self.netpbm:
            # pamflip writes "P5\n<width> <height>\n255\n" and then the samples.
            header = len("P5\n%d %d\n255\n" % (h, w))
            tools["netpbm"] = ([["pngtopnm", png], ["pamflip", "-transpose"],
                                ["tail", "-c", "+%d" % (header + 1)]], out("netpbm"), True)
        return tools

    def scanlines(self, src):
        """The image data of the floor's PNG of src, inflated: filter bytes and
        rows, what file2png's engine compresses. Made once a source."""
        path = src + ".scanlines"
        if not os.path.exists(path):
            png = self.path("scanlines.floor.png")
            self.run([[self.floor_pack, src, png]])
            with open(png, "rb") as f:
                data = f.read()
            os.remove(png)
            at, idat = 8, []
            while at < len(data):
                length = int.from_bytes(data[at:at + 4], "big")
                if data[at + 4:at + 8] == b"IDAT":
                    idat.append(data[at + 8:at + 8 + length])
                at += 12 + length
            with open(path, "wb") as f:
                f.write(zlib.decompress(b"".join(idat)))
        return path

    def run_tools(self, tools, n):
        stats = self.time_tools({k: (s, None, o if r else None) for k, (s, o, r) in tools.items()}, n)
        for name in stats:
            out = tools[name][1]
            stats[name]["out_size"] = os.path.getsize(out) if os.path.exists(out) else None
        return stats

    @staticmethod
    def same(a, b):
        if os.path.getsize(a) != os.path.getsize(b):
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                x, y = fa.read(MIB), fb.read(MIB)
                if x != y:
                    return False
                if not x:
                    return True

    def expect_same(self, a, b, what):
        if not self.same(a, b):
            raise Mismatch("%s: %s and %s differ" % (what, a, b))

    # --- cases ---------------------------------------------------------

    def round_trip(self, case, src, n, competitors=True):
        """Packs src with every tool, checks ours against the floor, unpacks
        our PNG with every tool, checks the bytes; returns both stats."""
        ptools = self.pack_tools(src, case, n, competitors)
        pstats = self.run_tools(ptools, n)
        ours_png = ptools["ours"][1]
        self.expect_same(ours_png, ptools["floor"][1], "%s: file2png's PNG vs the floor's" % case)
        utools = self.unpack_tools(ours_png, case, n, competitors)
        ustats = self.run_tools(utools, n)
        if competitors:
            self.cold_case(case, src, ours_png, n)
        ours_out = utools["ours"][1]
        self.expect_same(ours_out, utools["floor"][1], "%s: png2file's output vs the floor's" % case)
        self.expect_same(ours_out, src, "%s: png2file's output vs the input" % case)
        for name in ("before", "Pillow", "netpbm"):
            if name in ustats and not self.same(utools[name][1], src):
                self.notes.append("%s: %s's unpacked bytes differ from the input." % (case, name))
        for _, out, _ in list(ptools.values()) + list(utools.values()):
            if os.path.exists(out):
                os.remove(out)
        return pstats, ustats

    def check_shapes(self):
        """Odd sizes and shapes, one run each: ours and the floor must agree."""
        sizes = [0, 1, 2, 6, 7, 255, 4099, 65521, 100000, MIB + 1]
        for n in sizes:
            src = self.make_random("shape%d" % n, n, n)
            a, b = self.path("shape.ours.png"), self.path("shape.floor.png")
            self.run([[self.file2png, src, a]])
            self.run([[self.floor_pack, src, b]])
            self.expect_same(a, b, "%d bytes: file2png's PNG vs the floor's" % n)
            if n > 0:
                c, d = self.path("shape.ours.out"), self.path("shape.floor.out")
                self.run([[self.png2file, a, c]])
                self.run([[self.floor_unpack, a, d]])
                self.expect_same(c, d, "%d bytes: png2file's output vs the floor's" % n)
                self.expect_same(c, src, "%d bytes: png2file's output vs the input" % n)
            os.remove(src)
        # A 1-byte round trip, timed: the fixed cost of a run, in time and memory.
        src = self.make_random("one", 1, 1)
        self.baseline = self.round_trip("one byte", src, 1, competitors=False)
        os.remove(src)
        print("Byte equality with the floor: %d odd sizes from 0 to %s bytes, all equal." % (len(sizes), "{:,}".format(sizes[-1])))

    def main_cases(self):
        n = 6000 if self.smoke else 32 * MIB
        made = []
        made.append(("random", self.make_random("random", n, 1), "seeded pseudo-random bytes"))
        p, how = self.make_headers("headers", n)
        made.append(("headers", p, how))
        p, how = self.make_elf("elf", n)
        made.append(("elf", p, how))
        made.append(("zeros", self.make_zeros("zeros", n), "zero bytes"))
        for case, src, how in made:
            self.inputs.append((case, "%s: %s" % (human(n), how)))
            print("... %s (%s)" % (case, human(n)), flush=True)
            pstats, ustats = self.round_trip(case, src, n)
            self.pack.append((case, n, pstats))
            self.unpack.append((case, n, ustats))
            by_cores = {self.all_cores: pstats}
            for label, cpus in self.core_sets:
                tools = self.pack_tools(src, case, n, competitors=False, cpus=cpus)
                by_cores[label] = self.run_tools(tools, n)
                self.expect_same(tools["ours"][1], tools["floor"][1],
                                 "%s on %s: file2png's PNG vs the floor's" % (case, label))
                for _, out, _ in tools.values():
                    os.remove(out)
            self.cores.append((case, n, by_cores))
            os.remove(src)
            if os.path.exists(src + ".scanlines"):
                os.remove(src + ".scanlines")

    def truecolour_case(self):
        side = 64 if self.smoke else 2048
        png = self.path("truecolour.png")
        subprocess.run([self.truecolour, str(side), str(side), png], check=True)
        n = side * side
        self.inputs.append(("truecolour", "%d x %d RGB PNG, %s distinct colours, rows cycling through "
                            "the five filter types, 8 KiB IDAT chunks (%s bytes)"
                            % (side, side, "{:,}".format(n), "{:,}".format(os.path.getsize(png)))))
        print("... truecolour (%d x %d)" % (side, side), flush=True)
        out = lambda t: self.path("truecolour.%s.out" % t)
        tools = {
            "ours": ([[self.png2file, png, out("ours")]], out("ours"), False),
            "floor": ([[self.floor_unpack, png, out("floor")]], out("floor"), False),
        }
        if self.pillow:
            tools["Pillow RGB"] = ([[DEBIAN_PYTHON, "-c", PIL_RGB, png, out("pil")]], out("pil"), False)
        if self.netpbm:
            tools["netpbm RGB"] = ([["pngtopnm", png]], out("pnm"), True)
        stats = self.run_tools(tools, n)
        self.expect_same(out("ours"), out("floor"), "truecolour: png2file's output vs the floor's")
        self.truecolour_rows.append(("truecolour", n, stats))

    # The one-call decoders of rgba8_decode: (row label, mode, the mode whose pixels it must match).
    RGBA8_DECODERS = (
        ("DecodeRGBA8", "zoimage", "spng"),
        ("Decode RGBA8", "rgba8", "spng"),
        ("Decode RGB8", "rgb8", "spng-rgb8"),
        ("DecodeRows RGBA8", "rows", "spng"),
        ("libspng RGBA8", "spng", "spng"),
        ("libspng RGB8", "spng-rgb8", "spng-rgb8"),
        ("libpng simplified API", "libpng", "spng"),
    )
    # Timed again on one core: ours beside libspng, format for format.
    RGBA8_ONE_CORE = ("rgba8", "rgb8", "spng", "spng-rgb8")

    def rgba8_case(self):
        """The one-call decode of a photograph to RGBA8 and RGB8 beside
        libspng's and libpng's simplified API, all from the file's bytes in
        memory; on all cores and on one; then DecodeRows of a large RGBA
        picture for its peak memory."""
        side = 64 if self.smoke else 4096
        png = self.path("photo.png")
        subprocess.run([self.rgba8, "make", str(side), png], check=True)
        size = os.path.getsize(png)
        self.inputs.append(("photo", "%d x %d RGB PNG written by libpng's simplified API: smooth "
                            "gradients and soft shapes with noise of 16 levels per channel (%s bytes)"
                            % (side, side, "{:,}".format(size))))
        print("... photo to RGBA8 and RGB8 (%d x %d)" % (side, side), flush=True)
        out = lambda t: self.path("photo.%s.hash" % t)
        # Each run prints the pixels' size and hash; the hashes must agree.
        tools = {how: ([[self.rgba8, how, png]], out(how), True) for _, how, _ in self.RGBA8_DECODERS}
        stats = self.run_tools(tools, side * side)
        for label, how, like in self.RGBA8_DECODERS:
            if how != like:
                self.expect_same(tools[how][1], tools[like][1],
                                 "photo: %s's pixels vs %s's" % (label, like))
        one = {}
        if self.core_sets:
            cpu = self.core_sets[-1][1]
            pinned = {how: ([["taskset", "-c", cpu, self.rgba8, how, png]], out(how + "-1"), True)
                      for how in self.RGBA8_ONE_CORE}
            one = self.run_tools(pinned, side * side)
        self.rgba8_rows.append(("photo", size, stats, one))
        os.remove(png)

        side = 256 if self.smoke else 16000
        big = self.path("rgba.png")
        subprocess.run([self.rgba8, "make-rgba", str(side), big], check=True)
        size = os.path.getsize(big)
        self.inputs.append(("rgba", "%d x %d RGBA PNG written a row at a time by libpng at level 1: "
                            "gradients, translucent bands, noise of one level on one pixel in eight "
                            "(%s bytes)" % (side, side, "{:,}".format(size))))
        print("... DecodeRows of a %d x %d RGBA picture" % (side, side), flush=True)
        rows = {"rows": ([[self.rgba8, "rows", big]], self.path("rgba.rows.hash"), True)}
        self.rgba8_rows.append(("rgba", size, self.run_tools(rows, side * side), {}))
        os.remove(big)

    def rgba8_table(self):
        lines = ["| case | decoder | time | ×libspng | 1 core | ×libspng | peak memory | above the PNG |",
                 "|" + " --- |" * 8]
        labels = {how: label for label, how, _ in self.RGBA8_DECODERS}
        for case, size, stats, one in self.rgba8_rows:
            for how, st in stats.items():
                like = "spng-rgb8" if how in ("rgb8", "spng-rgb8") else "spng"
                spng = stats.get(like)
                cells = ["%.3f s" % st["wall"], "%.2f" % (st["wall"] / spng["wall"]) if spng else "—"]
                if how in one:
                    cells += ["%.3f s" % one[how]["wall"], "%.2f" % (one[how]["wall"] / one[like]["wall"])]
                else:
                    cells += ["—", "—"]
                lines.append("| %s | %s | %s | %.1f MiB | %.1f MiB |" % (
                    case, labels[how], " | ".join(cells), st["rss"] / MIB, (st["rss"] - size) / MIB))
        return "\n".join(lines)

    def size_series(self):
        for n in (1 * MIB, 4 * MIB, 16 * MIB, 64 * MIB, LARGEST):
            print("... size series: %s" % human(n), flush=True)
            keep = self.repeat
            # Short runs are noisier and cheap: more of them; long ones: fewer.
            self.repeat = 3 * keep if n <= 4 * MIB else 3 if n >= 64 * MIB else keep
            src = self.make_random("series", n, n)
            pstats, ustats = self.round_trip("series%d" % n, src, n, competitors=False)
            self.repeat = keep
            os.remove(src)
            self.series.append((n, pstats, ustats))

    # --- report --------------------------------------------------------

    def machine(self):
        info = []
        cpu = "unknown"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        info.append(("CPU", cpu))
        cores = "%d online, %d usable by this process" % (os.cpu_count(), len(os.sched_getaffinity(0)))
        try:
            with open("/sys/fs/cgroup/cpu.max") as f:
                quota, period = f.read().split()
            if quota != "max":
                cores += ", CPU quota %.1f cores" % (int(quota) / int(period))
        except (OSError, ValueError):
            pass
        info.append(("Cores", cores))
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
        info.append(("RAM", "%.1f GiB" % (kib / MIB)))
        info.append(("Kernel", "%s %s" % (platform.system(), platform.release())))
        compiler = "unknown"
        try:
            with open(os.path.join(self.build, "CMakeCache.txt")) as f:
                for line in f:
                    if line.startswith("CMAKE_CXX_COMPILER:"):
                        exe = line.split("=", 1)[1].strip()
                        compiler = subprocess.run([exe, "--version"], capture_output=True,
                                                  text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            pass
        info.append(("Compiler", compiler + ", Release build"))
        zv = subprocess.run([self.floor_pack, "--zlib-version"], capture_output=True, text=True).stdout
        info.append(("zlib", zv.strip()))
        comp = []
        if self.pillow:
            v = subprocess.run([DEBIAN_PYTHON, "-c", "import PIL; print(PIL.__version__)"],
                               capture_output=True, text=True).stdout.strip()
            comp.append("Pillow %s (%s)" % (v, DEBIAN_PYTHON))
        if self.netpbm:
            v = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "netpbm"],
                               capture_output=True, text=True).stdout.strip()
            comp.append("netpbm %s" % (v or "(version unknown)"))
        if self.pigz:
            v = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "pigz"],
                               capture_output=True, text=True).stdout.strip()
            comp.append("pigz %s" % (v or "(version unknown)"))
        info.append(("Competitors", ", ".join(comp) or "none installed"))
        info.append(("Source", self.revision()))
        info.append(("Files", "inputs and outputs in %s" % (
            "memory (tmpfs)" if self.tmp.startswith("/dev/shm/") else os.path.dirname(self.tmp))))
        info.append(("Load average at the start", "%.2f %.2f %.2f (1, 5, 15 min)" % os.getloadavg()))
        info.append(("Date", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")))
        return info

    def revision(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        git = lambda *a: subprocess.run(["git", "-C", root] + list(a), capture_output=True, text=True)
        head = git("rev-parse", "--short", "HEAD")
        if head.returncode != 0:
            return os.environ.get("ZO_BENCH_REVISION", "unknown")
        changed = git("status", "--porcelain", "--", "runtime", "image", "png", "tools", "bench").stdout
        return "commit %s%s" % (head.stdout.strip(), " with uncommitted changes" if changed.strip() else "")

    @staticmethod
    def cell_time(stats, name):
        if name not in stats:
            return "—"
        t = stats[name]["wall"]
        if name == "floor":
            return "%.3f s" % t
        return "%.3f s (%.2f×)" % (t, t / stats["floor"]["wall"])

    def direction_table(self, rows, tools, ours, with_size):
        label = [ours if t == "ours" else t for t in tools]
        head = "| case | " + " | ".join("%s time (×floor)" % t for t in label) + " | " + \
            " | ".join("%s B/B" % t for t in label)
        if with_size:
            head += " | " + " | ".join("%s PNG size" % t for t in label)
        cols = 1 + len(label) * (3 if with_size else 2)
        lines = [head + " |", "|" + " --- |" * cols]
        for case, n, stats in rows:
            cells = [case] + [self.cell_time(stats, t) for t in tools]
            cells += ["%.2f" % stats[t]["rss_per_byte"] if t in stats else "—" for t in tools]
            if with_size:
                for t in tools:
                    s = stats.get(t, {}).get("out_size")
                    cells.append("—" if s is None else "{:,} ({:.1%})".format(s, s / n))
            lines.append("| " + " | ".join(cells) + " |")
        return "\n".join(lines)

    def cores_table(self):
        labels = [self.all_cores] + [label for label, _ in self.core_sets]
        pigz = ", pigz -9 -z (×floor)" if self.pigz else ""
        lines = ["| case | " + " | ".join("%s: floor, file2png (×floor), B/B%s" % (l, pigz)
                                         for l in labels) + " |",
                 "|" + " --- |" * (1 + len(labels))]
        for case, _, by in self.cores:
            cells = [case]
            for label in labels:
                st = by[label]
                cell = "%.3f s, %.3f s (%.2f×), %.2f" % (
                    st["floor"]["wall"], st["ours"]["wall"], st["ours"]["wall"] / st["floor"]["wall"],
                    st["ours"]["rss_per_byte"])
                if "pigz" in st:
                    cell += ", %.3f s (%.2f×)" % (st["pigz"]["wall"], st["pigz"]["wall"] / st["floor"]["wall"])
                cells.append(cell)
            lines.append("| " + " | ".join(cells) + " |")
        return "\n".join(lines)

    def series_table(self):
        lines = ["| size | file2png ns/B | floor ns/B | ×floor | file2png B/B | png2file ns/B | floor ns/B | ×floor | png2file B/B |",
                 "|" + " --- |" * 9]
        for n, p, u in self.series:
            lines.append("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
                human(n) if n != LARGEST else "{:,} B".format(n),
                p["ours"]["wall"] / n * 1e9, p["floor"]["wall"] / n * 1e9, p["ours"]["wall"] / p["floor"]["wall"],
                p["ours"]["rss_per_byte"],
                u["ours"]["wall"] / n * 1e9, u["floor"]["wall"] / n * 1e9, u["ours"]["wall"] / u["floor"]["wall"],
                u["ours"]["rss_per_byte"]))
        return "\n".join(lines)

    def targets(self):
        rows = []

        def add(what, value, ok):
            rows.append((what, value, "met" if ok else "**missed**"))

        def ratios(table, of="ours", to="floor"):
            return [(c, s[of]["wall"] / s[to]["wall"]) for c, _, s in table if of in s and to in s]

        def fmt(rs):
            return ", ".join("%s %.2f" % r for r in rs)

        # file2png against the floor on all, 2 and 1 cores, per kind of input.
        limits = {"headers": (0.20, 0.60, 1.00), "elf": (0.20, 0.60, 1.00),
                  "random": (0.30, 0.62, 1.00), "zeros": (1.00, 1.00, 1.00)}
        labels = [self.all_cores] + [label for label, _ in self.core_sets]
        for k, label in enumerate(labels):
            col = {"2 cores": 1, "1 core": 2}.get(label, 0)
            groups = {}
            for case, _, by in self.cores:
                if case in limits:
                    limit = limits[case][col]
                    x = by[label]["ours"]["wall"] / by[label]["floor"]["wall"]
                    groups.setdefault(limit, []).append((case, x))
            for limit, rs in sorted(groups.items()):
                add("file2png, %s, %s ≤ %.2f × floor" % (label, "/".join(c for c, _ in rs), limit),
                    fmt(rs), all(x <= limit for _, x in rs))
            if label != "1 core":
                rs = [(case, by[label]["ours"]["wall"] / by[label]["pigz"]["wall"])
                      for case, _, by in self.cores if "pigz" in by[label]]
                if rs:
                    add("file2png, %s, no slower than pigz -9 -z (ours / pigz)" % label,
                        fmt(rs), all(x <= 1 for _, x in rs))
        r = ratios(self.unpack, to="before")
        if r:
            add("png2file ≤ 0.80 × before (%s)" % os.path.basename(self.before),
                fmt(r), all(x <= 0.80 for _, x in r))
        r = ratios(self.unpack)
        add("png2file ≤ 1.20 × floor", fmt(r), all(x <= 1.20 for _, x in r))
        mem = [("%s, %s" % (c, label), st["ours"]["rss_per_byte"])
               for c, n, by in self.cores if n >= 16 * MIB for label, st in by.items()]
        mem += [(human(row[0]), row[1]["ours"]["rss_per_byte"]) for row in self.series if row[0] >= 16 * MIB]
        if mem:
            worst = max(mem, key=lambda m: m[1])
            add("file2png peak ≤ 3.5 B per input byte from 16 MiB up, every core count",
                "max %.2f (%s)" % (worst[1], worst[0]), worst[1] <= 3.5)
        add("PNGs byte-equal to zlib fed one call per scanline (the floor), every corpus, core "
            "count and size", "all equal", True)
        for direction, table in (("file2png", self.pack), ("png2file", self.unpack)):
            for comp in ("Pillow", "netpbm"):
                r = ratios(table, to=comp)
                if r:
                    add("%s faster than %s (ours / theirs)" % (direction, comp), fmt(r), all(x < 1 for _, x in r))
                else:
                    rows.append(("%s faster than %s" % (direction, comp), "not measured", "—"))
        for direction, idx, table, limit in (("file2png", 1, self.pack, 6), ("png2file", 2, self.unpack, 5.5)):
            mem = [(c, s["ours"]["rss_per_byte"]) for c, _, s in table] + \
                [(human(row[0]), row[idx]["ours"]["rss_per_byte"]) for row in self.series]
            worst = max(mem, key=lambda m: m[1])
            add("%s peak ≤ %s B per %s byte" % (direction, limit, "input" if idx == 1 else "output"),
                "max %.2f (%s); a 1-byte run already takes %.1f MiB" % (
                    worst[1], worst[0], self.baseline[idx - 1]["ours"]["rss_per_byte"] / MIB),
                all(v <= limit for _, v in mem))
        for case, size, s, one in self.rgba8_rows:
            if case == "photo":
                x = s["zoimage"]["rss"] / s["spng"]["rss"]
                add("photo: DecodeRGBA8 peak memory ≤ 1.3 × libspng's", "%.2f" % x, x <= 1.3)
                for how, label in (("rgba8", "Decode RGBA8"), ("rgb8", "Decode RGB8")):
                    x = s[how]["wall"] / s["zoimage"]["wall"]
                    add("photo: %s no slower than DecodeRGBA8 (5 %% for noise)" % label, "%.2f" % x,
                        x <= 1.05)
                for how, like, label in (("rgba8", "spng", "Decode RGBA8"),
                                         ("rgb8", "spng-rgb8", "Decode RGB8")):
                    if how in one:
                        x = one[how]["wall"] / one[like]["wall"]
                        add("photo: %s ≤ 0.6 × libspng's time on one core" % label, "%.2f" % x, x <= 0.6)
                above = (s["rows"]["rss"] - size) / MIB
                add("photo: DecodeRows ≤ 8 MiB above the PNG's bytes", "%.1f MiB" % above, above <= 8)
            else:
                above = (s["rows"]["rss"] - size) / MIB
                add("rgba 16000 x 16000: DecodeRows under 64 MB above the PNG's bytes",
                    "%.1f MiB" % above, above * MIB < 64e6)
        for _, _, s in self.truecolour_rows:
            if "Pillow RGB" in s:
                x = s["ours"]["wall"] / s["Pillow RGB"]["wall"]
                add("truecolour png2file ≤ 3 × Pillow's decode to RGB", "%.2f" % x, x <= 3)
            else:
                rows.append(("truecolour png2file ≤ 3 × Pillow's decode to RGB", "not measured", "—"))
        for direction, idx in (("file2png", 1), ("png2file", 2)):
            per = [row[idx]["ours"]["wall"] / row[0] for row in self.series]
            if per:
                spread = max(per) / min(per) - 1
                add("%s time per byte within 20 %% from 1 MiB to the largest" % direction,
                    "spread %.0f %% (%.2f to %.2f ns/B); a 1-byte run takes %.1f ms" % (
                        spread * 100, min(per) * 1e9, max(per) * 1e9,
                        self.baseline[idx - 1]["ours"]["wall"] * 1e3), spread <= 0.20)
        if self.series:
            add("largest input (268,435,455 bytes) round-trips", "byte-equal", self.series[-1][0] == LARGEST)
        if self.cold:
            policy = self.policies[0][0]
            r = [("%s %s" % (c, d), by[policy][1] / by[policy][0]) for c, d, by in self.cold]
            add("cold runs ≤ 1.20 × warm (%s)" % policy, fmt(r), all(x <= 1.20 for _, x in r))
        lines = ["| target | measured | |", "| --- | --- | --- |"]
        lines += ["| %s | %s | %s |" % r for r in rows]
        return "\n".join(lines)

    def report(self):
        tools = ["floor", "ours"] + (["Pillow"] if self.pillow else []) + (["netpbm"] if self.netpbm else [])
        ptools = tools + (["pigz"] if self.pigz else [])
        parts = ["## Inputs\n\n" + "\n".join("- %s — %s" % i for i in self.inputs)]
        parts.append("## file2png (pack)\n\nTimes are medians; B/B is the peak resident memory per input "
                     "byte; PNG size also as a share of the input.%s\n\n" % (
                         " pigz -9 -z is given the bytes file2png's engine compresses (the PNG's "
                         "image data inflated: filter bytes and rows) and writes a bare zlib "
                         "stream of them." if self.pigz else "")
                     + self.direction_table(self.pack, ptools, "file2png", True))
        if self.cores:
            parts.append("## file2png on all, 2 and 1 cores\n\nThe 2- and 1-core runs are pinned with "
                         "`taskset -c` (%s), the floor as well as file2png; B/B is file2png's peak "
                         "memory per input byte.\n\n" % ", ".join(
                             "%s: %s" % (label, cpus) for label, cpus in self.core_sets)
                         + self.cores_table())
        utools = ["floor", "ours"] + (["before"] if self.before else []) + tools[2:]
        parts.append("## png2file (unpack of file2png's PNG)\n\nB/B is the peak resident memory per "
                     "output byte.%s\n\n" % (
                         " \"before\" is another png2file (%s), timed beside it on the same PNGs."
                         % os.path.basename(self.before) if self.before else "")
                     + self.direction_table(self.unpack, utools, "png2file", False))
        stats = self.truecolour_rows[0][2]
        ttools = ["floor", "ours"] + [t for t in ("Pillow RGB", "netpbm RGB") if t in stats]
        parts.append("## png2file on a truecolour PNG\n\nThe floor numbers the colours in the order they "
                     "first occur, as png2file does; Pillow and netpbm only decode to raw RGB. B/B is per "
                     "pixel.\n\n" + self.direction_table(self.truecolour_rows, ttools, "png2file", False))
        if self.rgba8_rows:
            parts.append("## PNG bytes to pixels in one call\n\nEach decoder reads the whole file into "
                         "memory, then decodes it to 8-bit RGBA or RGB: `DecodeRGBA8`, `Decode`, "
                         "`DecodeRows` (each row hashed as it comes), libspng's "
                         "`spng_decode_image` (SPNG_FMT_RGBA8, SPNG_FMT_RGB8) and libpng's simplified "
                         "API (`png_image_begin_read_from_memory`, PNG_FORMAT_RGBA); the pixels of each "
                         "format are the same from every decoder. The 1-core runs are pinned with "
                         "`taskset -c`. Peak memory is the run's max RSS; above the PNG is that less "
                         "the file's size.\n\n" + self.rgba8_table())
        if self.cold:
            winner, totals = self.cold_winner()
            how = ("the page cache dropped (`echo 3 > /proc/sys/vm/drop_caches`) and then %d s idle"
                   % self.idle) if self.dropped else (
                "%d s idle; the page cache could not be dropped here" % self.idle)
            parts.append("## Cold runs\n\nWarm is the median of back-to-back runs; cold the median of "
                         "%d runs, each after %s, so that freed huge pages have cooled. %s\n\n" % (
                             self.cold_repeat, how,
                             "Over all of them %s win cold (%s)." % (winner, ", ".join(
                                 "%s %.3f s" % kv for kv in totals.items()))
                             if len(self.policies) > 1 else "Only the build's own page policy is timed.")
                         + self.cold_table())
        p, u = self.baseline
        parts.append("## Fixed cost of a run\n\nA 1-byte input: file2png %.1f ms and %.1f MiB peak (floor "
                     "%.1f ms, %.1f MiB); png2file %.1f ms and %.1f MiB (floor %.1f ms, %.1f MiB)." % tuple(
                         v for d in (p, u) for t in ("ours", "floor")
                         for v in (d[t]["wall"] * 1e3, d[t]["rss_per_byte"] / MIB)))
        if self.series:
            parts.append("## Size series (random bytes)\n\n" + self.series_table())
        if not self.smoke:
            parts.append("## Targets\n\n" + self.targets())
        if self.notes:
            parts.append("## Notes\n\n" + "\n".join("- " + n for n in self.notes))
        return "\n\n".join(parts) + "\n"

    def chart(self, path):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            self.notes.append("matplotlib (python3-matplotlib) not installed: chart skipped.")
            return False
        fig, axes = plt.subplots(2, 2, figsize=(13, 9))
        # file2png on every core count, each against the floor on the same cores.
        pack_rows = []
        for (case, n, stats), (_, _, by) in zip(self.pack, self.cores):
            merged = {"floor": stats["floor"],
                      "ours": dict(stats["ours"], label="file2png, " + self.all_cores)}
            for label, _ in self.core_sets:
                st = by[label]
                merged["ours " + label] = dict(st["ours"], wall=st["ours"]["wall"] / st["floor"]["wall"]
                                               * stats["floor"]["wall"], label="file2png, " + label)
            merged.update((t, st) for t, st in stats.items() if t not in merged)
            pack_rows.append((case, n, merged))
        for ax, rows, title in ((axes[0][0], pack_rows, "file2png: time / floor"),
                                (axes[0][1], self.unpack + self.truecolour_rows, "png2file: time / floor")):
            names = []
            for _, _, s in rows:
                names += [t for t in s if t != "floor" and t not in names]
            width = 0.8 / max(len(names), 1)
            for k, t in enumerate(names):
                xs = [i + k * width for i, (_, _, s) in enumerate(rows) if t in s]
                ys = [s[t]["wall"] / s["floor"]["wall"] for _, _, s in rows if t in s]
                label = next((s[t]["label"] for _, _, s in rows if t in s and "label" in s[t]), None)
                bars = ax.bar(xs, ys, width, label=label or {"ours": title.split(":")[0]}.get(t, t))
                ax.bar_label(bars, fmt="%.2f", fontsize=7)
            ax.set_xticks([i + 0.4 - width / 2 for i in range(len(rows))])
            ax.set_xticklabels([c for c, _, _ in rows])
            ax.axhline(1.0, color="black", linewidth=0.8)
            ax.set_title(title + " (floor = 1)")
            ax.legend()
        if self.series:
            sizes = [n / MIB for n, _, _ in self.series]
            ax = axes[1][0]
            for idx, direction in ((1, "file2png"), (2, "png2file")):
                for t, style in (("ours", "-o"), ("floor", "--s")):
                    ax.plot(sizes, [row[idx][t]["wall"] / row[0] * 1e9 for row in self.series], style,
                            label="%s%s" % (direction, "" if t == "ours" else " floor"))
            ax.set_xscale("log")
            ax.set_xlabel("input size (MiB)")
            ax.set_ylabel("ns per byte")
            ax.set_title("Size series, random bytes: time per byte")
            ax.legend()
            ax = axes[1][1]
            for idx, direction in ((1, "file2png"), (2, "png2file")):
                for t, style in (("ours", "-o"), ("floor", "--s")):
                    ax.plot(sizes, [row[idx][t]["rss_per_byte"] for row in self.series], style,
                            label="%s%s" % (direction, "" if t == "ours" else " floor"))
            ax.set_xscale("log")
            ax.set_xlabel("input size (MiB)")
            ax.set_ylabel("peak RSS, bytes per byte")
            ax.set_title("Size series: peak memory per byte")
            ax.legend()
        fig.tight_layout()
        fig.savefig(path, dpi=80)
        return True

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--docs", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--repeat", type=int, default=0)
    ap.add_argument("--build-4k", default=None,
                    help="a build with ZO_HUGE_PAGES=OFF, timed cold beside the main build")
    ap.add_argument("--idle", type=int, default=5, help="seconds of idle before each cold run")
    ap.add_argument("--before-png2file", default=None,
                    help="a png2file built before a change, timed beside the current one")
    args = ap.parse_args()
    bench = Bench(args)
    try:
        machine = bench.machine()
        bench.check_shapes()
        bench.main_cases()
        bench.truecolour_case()
        bench.rgba8_case()
        if not bench.smoke:
            bench.size_series()
        bench.notes.append("Load average at the end: %.2f %.2f %.2f (1, 5, 15 min); other work on "
                           "the machine makes the times noisier, the ratios less so." % os.getloadavg())
        charted = False if bench.smoke else bench.chart(os.path.join(args.docs, "benchmarks.png"))
        body = bench.report()
    except Mismatch as e:
        print("\nBENCHMARK FAILED: OUTPUT MISMATCH\n  %s" % e, file=sys.stderr)
        return 1
    except (RunFailed, subprocess.CalledProcessError) as e:
        print("\nBENCHMARK FAILED: A RUN FAILED\n  %s" % e, file=sys.stderr)
        return 1
    finally:
        bench.cleanup()
    mode = "smoke run (tiny inputs; the times mean little)" if bench.smoke else "full run"
    head = "# Benchmarks\n\n`bench/run.sh%s`, %s: every case runs once to warm up, then %d times; " \
        "times are medians of the wall time, ratios are against the floor programs in bench/ " \
        "(one read, zlib fed one call per scanline as the PNG's bytes are defined, one write: what " \
        "no single-threaded packer can avoid). Peak memory is the " \
        "max RSS of the run (summed over the stages of a pipeline).\n\n" % (
            " --smoke" if bench.smoke else "", mode, bench.repeat)
    head += "## Machine\n\n| | |\n| --- | --- |\n" + "".join("| %s | %s |\n" % m for m in machine)
    text = head + "\n" + body
    if charted:
        text += "\n![Ratios against the floor and the size series](benchmarks.png)\n"
    print(text)
    if not bench.smoke:
        with open(os.path.join(args.docs, "benchmarks.md"), "w") as f:
            f.write(text)
        print("Wrote %s" % os.path.join(args.docs, "benchmarks.md"))
    print("All outputs byte-equal to the floor's.")
    return 0


if __name__ == "__main__":
    sys.exit(main())

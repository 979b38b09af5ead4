"""What the module's tests share: the built programs, run as a user runs
them, and the shared test data when it is there."""

import os
import pathlib
import subprocess

import pytest


def _programs_dir():
    folder = os.environ.get("ZO_PROGRAMS_DIR")
    if not folder:
        raise RuntimeError("ZO_PROGRAMS_DIR names the folder of the built programs")
    return pathlib.Path(folder)


class ProgramRun:
    """The status, the failure report's class and message, and the output
    file of one run of a program."""

    def __init__(self, status, report, output):
        self.status = status
        self.output = output
        lines = report.split("\r\n")
        # The report's second line is "Class : message".
        self.class_name, _, self.message = lines[1].partition(" : ") if status else ("", "", "")


@pytest.fixture
def run_program(tmp_path):
    """run_program("png2file", input_bytes) -> ProgramRun."""
    count = [0]

    def run(name, data):
        count[0] += 1
        source = tmp_path / f"in{count[0]}"
        dest = tmp_path / f"out{count[0]}"
        source.write_bytes(data)
        done = subprocess.run(
            [str(_programs_dir() / name), str(source), str(dest)],
            stdout=subprocess.PIPE,
            check=False,
        )
        output = dest.read_bytes() if dest.exists() else None
        return ProgramRun(done.returncode, done.stdout.decode("latin-1"), output)

    return run


def shared_pictures(group):
    """The PNGs of a folder of the shared data, or none when it is absent."""
    folder = pathlib.Path(os.environ.get("ZO_SHARED_DIR", "")) / group
    if not folder.is_dir():
        return []
    return sorted(folder.rglob("*.png"))


@pytest.fixture
def require_shared():
    """Fails instead of skipping where CI says the shared data must be there."""
    return os.environ.get("ZO_REQUIRE_SHARED") == "1"


@pytest.fixture
def pngsuite(require_shared):
    """The conformance suite's PNGs; the test skips (or fails, where CI says
    the shared data must be there) when the folder is absent."""
    pictures = shared_pictures("pngsuite")
    if not pictures:
        if require_shared:
            pytest.fail("the shared pngsuite folder is absent")
        pytest.skip("the shared pngsuite folder is absent")
    return pictures

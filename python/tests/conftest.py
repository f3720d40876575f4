"""Shared fixtures: synthetic grid images, the built tool, the real radiographs.

CTest sets QUELLMARK_TOOL (the built quellmark binary) and PYTHONPATH (the
build tree's package); run by hand, point them there yourself.
"""

import os
import pathlib
import subprocess

import numpy as np
import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QUELLMARK_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
RADIOGRAPHS = SOURCE_DIR / "tests" / "data" / "radiographs"

# Detection by block voting needs at least 768 x 768 pixels.
GRID_SIDE = 1024

# The ranges the synthetic images span for each dtype: wide enough that the
# filtered grid overshoots the dtype at its bright and dark ends.
RANGES = {
    np.uint8: (0, 255),
    np.uint16: (0, 65535),
    np.int16: (-32768, 32767),
    np.int32: (0, 65535),
}


def grid_image(dtype=np.uint16, side=GRID_SIDE, period=2.5, vertical=True, seed=1,
               columns=None):
    """A smooth ramp with a rectangular grid of the given period and Poisson-
    like noise, reaching both ends of the dtype's range (so clamping shows),
    deterministic for the seed."""
    rows, columns = side, columns or side
    lo, hi = RANGES[dtype]
    span = hi - lo
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns].astype(np.float64)
    # Ramp from beyond the dark end to beyond the bright end, plus a blob.
    base = lo + span * (-0.05 + 1.1 * x / columns) + 0.1 * span * np.exp(
        -((x - 0.4 * columns) ** 2 + (y - 0.6 * rows) ** 2) / (0.05 * rows * columns))
    along = x if vertical else y
    strip = (np.mod(along + 0.3, period) < 0.4 * period).astype(np.float64)
    image = base * (1.0 - 0.12 * strip) + rng.normal(0.0, 0.01 * span, size=base.shape)
    return np.clip(np.rint(image), lo, hi).astype(dtype)


def noise_image(dtype=np.uint16, side=GRID_SIDE, seed=2):
    """Grid-free: a flat level with white noise."""
    rng = np.random.default_rng(seed)
    return rng.normal(30000, 500, size=(side, side)).astype(dtype)


@pytest.fixture(scope="session")
def tool():
    """Runs the built quellmark tool; fails the test on a non-zero exit."""
    path = os.environ.get("QUELLMARK_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("QUELLMARK_TOOL must name the built quellmark binary")

    def run(*args, expect=0):
        done = subprocess.run([path, *map(str, args)], capture_output=True, text=True)
        assert done.returncode == expect, done.stderr
        return done.stdout

    return run


@pytest.fixture(scope="session")
def radiograph():
    """The lossless real radiograph (1760 x 1760, 10 bits stored, JPEG 2000)."""
    path = RADIOGRAPHS / "RG3_J2KR.dcm"
    if not path.exists():
        pytest.fail(f"{path} is missing")
    return path

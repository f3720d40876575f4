"""Shared fixtures: synthetic grid images, the built tool, the real radiographs.

CTest sets QUELLMARK_TOOL (the built quellmark binary) and PYTHONPATH (the
build tree's package); run by hand, point them there yourself.
"""

import os
import pathlib
import subprocess

import numpy as np
import pydicom
import pytest
from PIL import Image
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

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


def write_signed_dicom(path, pixels):
    """A minimal signed 16-bit DX instance, uncompressed."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.1.1"  # Digital X-Ray Image Storage
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
    ds.Modality, ds.PatientID, ds.PatientName = "DX", "QM-TEST", "Test^Signed"
    ds.Rows, ds.Columns = pixels.shape
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
    ds.PixelData = pixels.astype("<i2").tobytes()
    ds.save_as(path, write_like_original=False)


def tool_filter(tool, tmp_path, image, options=()):
    """Filters image with the tool through a file of its dtype; returns the
    tool's output pixels and its report text. The package's default is the
    sequence; the tool's is named for it."""
    if "--method" not in options:
        options = ("--method", "sequence", *options)
    rows, columns = image.shape
    if image.dtype == np.uint8:
        src, dst = tmp_path / "in.png", tmp_path / "out.png"
        Image.fromarray(image, mode="L").save(src)
        out = tool("filter", src, "-o", dst, *options)
        return np.asarray(Image.open(dst)), out
    if image.dtype == np.int16:
        src, dst = tmp_path / "in.dcm", tmp_path / "out.dcm"
        write_signed_dicom(src, image)
        out = tool("filter", src, "-o", dst, *options)
        return pydicom.dcmread(dst).pixel_array, out
    # uint16, and int32 holding uint16 values: headerless little-endian raw.
    src, dst = tmp_path / "in.raw", tmp_path / "out.raw"
    image.astype("<u2").tofile(src)
    out = tool("filter", src, "-o", dst, "--raw", f"{columns}x{rows}", *options)
    return np.fromfile(dst, dtype="<u2").reshape(rows, columns), out


def same_harmonic_grid(a, b):
    """Whether two HarmonicGrids are the same finding, words and numbers
    exact: the harmonic method reports the same bits on every run."""
    if a is None or b is None:
        return a is b

    def split(grid):
        numbers = [*grid.frequency, grid.period, grid.tilt_degrees, grid.modulation, grid.prominence_db]
        for line in grid.harmonics:
            numbers += [*line.frequency, line.amplitude, line.level_db]
        return (grid.orientation, grid.method, [line.order for line in grid.harmonics]), numbers

    (words_a, numbers_a), (words_b, numbers_b) = split(a), split(b)
    return words_a == words_b and numbers_a == numbers_b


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

"""method="harmonic": the same pixels, account and JSON as the tool's
--method harmonic, for arrays, files and datasets; its own errors."""

import json
import re

import numpy as np
import pydicom
import pytest

import quellmark
from conftest import GRID_SIDE, grid_image, noise_image, same_harmonic_grid, tool_filter


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16])
def test_pixels_and_account_equal_the_tools(tool, tmp_path, dtype):
    # Sampled on whole pixels, a 3 px grid repeats every 3 px (a 2.5 px one
    # every 5).
    image = grid_image(dtype, period=3.0)
    kept = image.copy()
    out, report = quellmark.filter(image, method="harmonic")
    assert np.array_equal(image, kept)
    assert out.dtype == dtype and report.method == "harmonic" and report.filtered
    # Not every pixel moves: one clipped at the range's end stays there, and
    # on the signed ramp the grid multiplies the signed value, so around zero
    # its pattern is below a count and the level response leaves it.
    assert np.count_nonzero(out != image) > image.size // 3

    expected, printed = tool_filter(tool, tmp_path, image, ("--method", "harmonic"))
    assert np.array_equal(out, expected)
    untimed = lambda text: [line.strip() for line in text.splitlines()
                            if line.strip() and not re.search(r"\d s$", line)]
    assert untimed(report.text) == untimed(printed)[1:-2]  # less the tool's closing "result:" line


def test_grid_detect_and_json_equal_the_tools(tool, tmp_path):
    image = grid_image(np.uint16, period=3.0, vertical=False)
    _, report = quellmark.filter(image, method="harmonic")
    grid = report.grid
    assert grid.orientation == "horizontal" and grid.period == pytest.approx(3.0, abs=1e-3)
    assert grid.harmonics[0].order == 1 and grid.harmonics[0].frequency == grid.frequency
    assert same_harmonic_grid(quellmark.detect(image, method="harmonic"), grid)

    src = tmp_path / "in.raw"
    image.astype("<u2").tofile(src)
    found = json.loads(tool("detect", src, "--raw", f"{GRID_SIDE}x{GRID_SIDE}", "--method", "harmonic",
                            "--json"))[0]["harmonic"]
    # The tool's JSON keeps every bit of a double.
    assert [*grid.frequency, grid.period, grid.modulation] == [found["fx"], found["fy"], found["period"],
                                                                found["modulation"]]
    ours = report.json
    assert ours["found"] and ours["filtered"]
    assert [ours["fx"], ours["period"]] == [grid.frequency[0], grid.period]


def test_no_grid_leaves_the_image_and_writes_nothing(tmp_path):
    from PIL import Image

    image = noise_image()
    out, report = quellmark.filter(image, method="harmonic")
    assert report.nothing_to_do and report.grid is None
    assert np.array_equal(out, image)
    assert quellmark.detect(image, method="harmonic") is None
    src = tmp_path / "in.tif"
    Image.fromarray(image, mode="I;16").save(src)
    report = quellmark.filter_file(src, tmp_path / "out.tif", method="harmonic")
    assert report.output is None and not (tmp_path / "out.tif").exists()


def test_even_odd_detector_pattern_is_left_alone_and_said(tool, tmp_path):
    # An exact 2 px column gain (alternating column amplifiers) is the
    # detector's, not a grid: the pixels stay as they are, and the report,
    # its JSON and the tool's account say why no grid was found.
    plain = noise_image()
    _, report = quellmark.filter(plain, method="harmonic")
    assert not report.even_odd_pattern and not report.json["evenOddPattern"]
    assert "even/odd" not in report.text

    gain = np.where(np.arange(GRID_SIDE) % 2 == 1, 1.01, 0.99)
    image = np.round(plain * gain).astype(np.uint16)
    out, report = quellmark.filter(image, method="harmonic")
    assert np.array_equal(out, image) and report.nothing_to_do and report.grid is None
    assert report.even_odd_pattern and report.json["evenOddPattern"] is True
    assert "no grid found (an exact 2 px even/odd pattern, a detector's, left alone)" in report.text
    src = tmp_path / "in.raw"
    image.astype("<u2").tofile(src)
    printed = tool("detect", src, "--raw", f"{GRID_SIDE}x{GRID_SIDE}", "--method", "harmonic")
    assert "even/odd pattern, a detector's, left alone" in printed


def test_dataset_is_the_tools_derived_instance(tool, radiograph, tmp_path):
    ds = pydicom.dcmread(radiograph)
    pixels = quellmark.read_image(radiograph)[0]
    strips = np.mod(np.arange(ds.Columns) + 0.3, 3.0) < 1.2
    ds.PixelData = (pixels * np.where(strips, 0.9, 1.0)).astype(np.uint16).tobytes()
    ds["PixelData"].VR, ds["PixelData"].is_undefined_length = "OW", False
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    ds.save_as(tmp_path / "gridded.dcm", write_like_original=False)

    derived, report = quellmark.filter_dataset(ds, method="harmonic")
    tool("filter", tmp_path / "gridded.dcm", "-o", tmp_path / "tool.dcm", "--method", "harmonic", "-q")
    by_tool = pydicom.dcmread(tmp_path / "tool.dcm")
    assert report.grid.period == pytest.approx(3.0, abs=1e-3)
    assert np.array_equal(derived.pixel_array, by_tool.pixel_array)
    assert "harmonic method" in derived.DerivationDescription
    assert derived.DerivationDescription == by_tool.DerivationDescription
    assert derived.ImageType[0] == "DERIVED"


BAD = [
    ("complex", lambda f: f(np.zeros((64, 64), np.complex64), method="harmonic"), TypeError, "complex64"),
    ("code", lambda f: f(np.zeros((64, 64), np.uint16), method="harmonic", code=401), ValueError,
     "belong to the method sequence"),
    ("levels", lambda f: f(np.zeros((64, 64), np.uint16), method="harmonic", levels=1), ValueError,
     "belong to the method sequence"),
    ("too_wide", lambda f: f(np.zeros((4, 8193), np.uint16), method="harmonic"), ValueError, "8192"),
    ("one_dimension", lambda f: f(np.zeros(64, np.uint16), method="harmonic"), ValueError, "2-D"),
]


@pytest.mark.parametrize("name, call, error, text", BAD, ids=[b[0] for b in BAD])
@pytest.mark.parametrize("entry", ["filter", "detect"])
def test_bad_arguments(entry, name, call, error, text):
    with pytest.raises(error, match=text):
        call(getattr(quellmark, entry))


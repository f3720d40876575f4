"""filter() and detect() on arrays: the same pixels and report as the tool,
each dtype, every memory layout, the input left alone."""

import json
import re

import numpy as np
import pytest

import quellmark
from conftest import GRID_SIDE, grid_image, noise_image, tool_filter


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16, np.int32])
def test_pixels_equal_the_tools(tool, tmp_path, dtype):
    image = grid_image(dtype)
    kept = image.copy()
    out, report = quellmark.filter(image, method="sequence")
    assert out.dtype == dtype and out.shape == image.shape
    assert report.filtered and report.calls[0].status_name == "FILTERED"
    assert np.array_equal(image, kept)

    expected, _ = tool_filter(tool, tmp_path, image)
    lo, hi = np.iinfo(expected.dtype).min, np.iinfo(expected.dtype).max
    if dtype == np.int32:
        # The int32 result is not clamped to 16 bits; the tool's file is.
        assert out.min() < lo or out.max() > hi
        out = np.clip(out, lo, hi)
    else:
        # The filtered grid overshoots the range: both ends must be clamped.
        wide, _ = quellmark.filter(image.astype(np.int32), method="sequence")
        assert wide.min() < lo and wide.max() > hi
        assert np.array_equal(out, np.clip(wide, lo, hi))
    assert np.array_equal(out, expected)
    assert np.count_nonzero(out != image) > image.size // 2


def timeless(text):
    """A run's account without its timings, one line per call."""
    text = re.sub(r", \d+\.\d+ s\)", ")", text)
    text = re.sub(r" \(\d+\.\d+ s\)", "", text)
    return [line.strip() for line in text.splitlines() if line.strip()]


def untimed(value):
    """A JSON run without its timings."""
    if isinstance(value, dict):
        return {k: untimed(v) for k, v in value.items() if not k.endswith("econds")}
    if isinstance(value, list):
        return [untimed(v) for v in value]
    return value


def test_levels_lines_and_report_equal_the_tools(tool, tmp_path):
    image = grid_image(np.uint16)
    lines = [(300, 300, 0, GRID_SIDE), (701, 701, 100, 900)]
    image[:, 300] //= 2     # a low-gain column
    image[100:900, 701] = 60000  # a hot one
    out, report = quellmark.filter(image, levels=2, code=[411, 401], lines=lines)

    listing = tmp_path / "lines.txt"
    listing.write_text("2\n300,300,0,1024\n701,701,100,900\n")
    expected, printed = tool_filter(tool, tmp_path, image,
                                    ("--levels", 2, "--code", "411,401", "--lines", listing,
                                     "--report-json", tmp_path / "report.json"))
    assert np.array_equal(out, expected)
    # The tool prints the same account between its file header line and the
    # name of what it wrote, and writes the same JSON.
    assert timeless(report.text) == timeless(printed)[1:-2]  # less the tool's closing "result:" line
    tool_run = json.loads((tmp_path / "report.json").read_text())[0]["run"]
    assert untimed(report.json) == untimed(tool_run)

    assert [(c.level, c.size, c.code) for c in report.calls] == [
        (0, (1024, 1024), 411), (1, (512, 512), 401)]
    assert [c.status_name for c in report.calls] == ["FILTERED", "FILTERED"]
    assert report.calls[0].notch_applied and report.calls[0].width_factor > 0
    assert report.fine_grid.corrected_lines == "columns"
    assert report.begin_status_name == "PREFILLED" and report.lines_prefilled == 2
    assert report.end_status_name == "REPAIRED" and report.lines_repaired == 2
    # The list text gives what the tuples give.
    again, _ = quellmark.filter(image, levels=2, code=[411, 401], lines=listing.read_text())
    assert np.array_equal(again, out)


@pytest.mark.parametrize("vertical", [True, False])
def test_report_and_detect_describe_the_grid(tool, tmp_path, vertical):
    image = grid_image(np.uint16, period=2.5, vertical=vertical)
    out, report = quellmark.filter(image, method="sequence")
    call = report.calls[0]
    assert (call.status, call.status_name, call.notch) == (1, "FILTERED", "detected")
    grid = report.grid
    assert grid is call.grid
    assert grid.period == pytest.approx(2.5, abs=0.1)
    assert grid.orientation == ("vertical" if vertical else "horizontal")
    assert grid.method == call.method == "method 1 (high-band block voting)"
    assert grid.corrected_lines == ("columns" if vertical else "rows")
    assert report.fine_grid is None and report.begin_status_name == "NO_LINES"

    found = quellmark.detect(image, method="sequence")
    assert found == grid
    src = tmp_path / "in.raw"
    image.astype("<u2").tofile(src)
    tool_json = json.loads(tool("detect", src, "--raw", f"{GRID_SIDE}x{GRID_SIDE}", "--json"))
    method1 = tool_json[0]["detections"]["method1"]
    assert found.peak == pytest.approx((method1["x"], method1["y"]), abs=1e-6)


def test_detect_follows_the_code_and_level():
    # Period 8 is 4 px in the level-1 band, which must be larger than the
    # central window's 512 px.
    image = grid_image(np.uint16, period=8.0, side=1100)
    # No code asks for the notch: nothing is sought.
    assert quellmark.detect(image, code=401) is None
    # The first notch call at level 1 with tens digit 2: the central window
    # on the level-1 band, the peak the sequence then notches there.
    found = quellmark.detect(image, levels=2, code=[401, 421])
    _, report = quellmark.filter(image, levels=2, code=[401, 421])
    assert found is not None and found.method == "method 2 (central window)"
    assert (found.level, found.size) == (1, (550, 550))
    assert report.calls[0].notch == "none" and report.calls[1].notch == "detected"
    assert found == report.grid
    assert quellmark.detect(noise_image(), method="sequence") is None


def test_nothing_to_do_is_reported_not_raised():
    image = grid_image(np.uint16)
    out, report = quellmark.filter(image, code=-1)
    assert report.nothing_to_do and not report.filtered
    assert report.calls[0].status_name == "NOTHING_TO_DO" and report.calls[0].status == -6
    assert np.array_equal(out, image) and out is not image


@pytest.mark.parametrize("layout", ["fortran", "transposed", "strided", "reversed", "offset",
                                    "big_endian", "read_only"])
def test_every_layout_filters_as_its_copy_and_stays_untouched(layout):
    base = grid_image(np.uint16, side=900, columns=1800)
    views = {
        "fortran": lambda: np.asfortranarray(base[:, :900]),
        "transposed": lambda: base[:, :900].T,
        "strided": lambda: base[:, ::2],
        "reversed": lambda: base[::-1, 900:],
        "offset": lambda: base[3:803, 5:905],
        "big_endian": lambda: base[:, :900].astype(">u2"),
        "read_only": lambda: np.lib.stride_tricks.as_strided(base[:, :900], writeable=False),
    }
    image = views[layout]()
    before, base_before = image.copy(), base.copy()
    out, report = quellmark.filter(image, method="sequence")
    expected, _ = quellmark.filter(np.ascontiguousarray(image, dtype=np.uint16), method="sequence")
    assert report.filtered
    assert out.dtype == image.dtype and out.shape == image.shape
    assert np.array_equal(out, expected)
    assert np.array_equal(image, before) and np.array_equal(base, base_before)


def grid_amplitude(image, period=2.5):
    """The strength of the vertical grid: the column means' spectral peak at
    the grid's fundamental, relative to the mean."""
    means = image.astype(np.float64).mean(axis=0)
    spectrum = np.abs(np.fft.rfft(means - means.mean()))
    bin_ = int(round(len(means) / period))
    return spectrum[bin_ - 2:bin_ + 3].max() / means.mean()


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64, np.uint16])
def test_dtypes_keep_their_type_and_lose_the_grid(dtype):
    image = grid_image(np.uint16).astype(dtype)
    kept = image.copy()
    for method in ("harmonic", "sequence"):
        out, report = quellmark.filter(image, method=method)
        assert out.dtype == dtype and report.filtered, method
        assert grid_amplitude(out) < 0.1 * grid_amplitude(image), method
    assert np.array_equal(image, kept)
    # The sequence works on int32 pixels: a float image gives what its
    # rounded values give, returned as floats; int64 what int32 gives.
    expected, _ = quellmark.filter(np.rint(image).astype(np.int32), method="sequence")
    out, _ = quellmark.filter(image + 0.25 if dtype in (np.float32, np.float64) else image,
                              method="sequence")
    if dtype == np.uint16:
        expected = np.clip(expected, 0, 65535)
    assert np.array_equal(out, expected.astype(dtype))


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.uint16])
def test_no_grid_returns_the_input(dtype):
    image = noise_image(np.uint16).astype(dtype) / (7 if dtype != np.uint16 else 1)
    image = image.astype(dtype)
    out, report = quellmark.filter(image)
    assert report.nothing_to_do and report.grid is None
    assert np.array_equal(out, image) and out is not image


def test_default_method_and_options():
    image = grid_image(np.uint16, side=768)
    assert quellmark.filter(image)[1].method == "harmonic"
    # A line list goes with either method; a code or levels select the
    # sequence, and are refused with the grid method.
    assert quellmark.filter(image, lines=[(5, 5, 0, 9)])[1].method == "harmonic"
    for options in (dict(code=411), dict(levels=1)):
        assert quellmark.filter(image, **options)[1].method == "sequence"
        with pytest.raises(ValueError, match="belong to the method sequence"):
            quellmark.filter(image, method="harmonic", **options)
    _, report = quellmark.filter(image, code=411)
    assert json.loads(report.json_text) == report.json
    assert report.calls[0].status_name == "FILTERED" and report.begin_status_name == "NO_LINES"


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_sequence_rounds_floats_half_away_from_zero_and_clamps(dtype):
    # code -1 asks for nothing: the result is the input as the library got it.
    # float32 converts in its own arithmetic: the values beside 0.5, 2^23 and
    # 2^31 (the first float32 beyond int32) are its edges.
    below_half = np.nextafter(dtype(0.5), dtype(0))
    top, bottom = 2**31 - 1, -2**31
    cases = [(0.5, 1), (-0.5, -1), (1.49999, 1), (2.5, 3), (-2.5, -3), (below_half, 0),
             (-below_half, 0), (3e9, top), (-3e9, bottom), (-0.0, 0), (7.0, 7), (np.inf, top),
             (-np.inf, bottom), (2147483520.0, 2147483520), (2.0**31, top), (-2.0**31, bottom),
             (8388609.0, 8388609), (-8388607.5, -8388608)]
    given, want = zip(*cases)
    image = np.resize(np.array(given, dtype=dtype), (40, 40))
    strided = np.repeat(image, 2, axis=1)[:, ::2]  # the loop over a view's columns, too
    for given_image in (image, strided):
        out, report = quellmark.filter(given_image, code=-1)
        assert report.nothing_to_do and out.dtype == dtype
        assert np.array_equal(out, np.resize(np.array(want, dtype=np.float64).astype(dtype), (40, 40)))


@pytest.mark.parametrize("method, dtype", [("sequence", np.float32), ("sequence", np.uint16),
                                           ("harmonic", np.float32)])
def test_results_reuse_memory_only_once_it_is_given_back(method, dtype):
    # 1024 x 1024: the float32 result and the uint16 path's int buffer are
    # large enough to come from the module's pool of blocks. Two images, so
    # that a block handed to two live results shows in their pixels.
    images = [grid_image(np.uint16, seed=seed).astype(dtype) for seed in (1, 2)]
    expected = [quellmark.filter(image, method=method)[0].copy() for image in images]
    assert not np.array_equal(expected[0], expected[1])
    held = [(k % 2, quellmark.filter(images[k % 2], method=method)[0]) for k in range(4)]
    del held[:2]  # two blocks given back, taken by the next two calls
    held += [(k % 2, quellmark.filter(images[k % 2], method=method)[0]) for k in range(2)]
    for k, out in held:
        assert np.array_equal(out, expected[k])
        assert out.flags.owndata and out.flags.c_contiguous and out.flags.writeable
    # Still an ordinary array: it resizes in place, keeping its values.
    k, grown = held.pop()
    grown.resize(grown.size + 7, refcheck=False)
    assert np.array_equal(grown[:-7], expected[k].ravel())
    assert not grown[-7:].any()

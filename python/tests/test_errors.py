"""Every bad argument raises TypeError or ValueError naming the reason, a
failed library call raises QuellmarkError, and nothing is modified or
written on the way."""

import numpy as np
import pytest
from PIL import Image

import quellmark
from conftest import grid_image

SMALL = np.zeros((64, 64), np.uint16)

# (name, call, exception, text the message must hold)
BAD_ARGUMENTS = [
    ("list_image", lambda f: f([[1, 2], [3, 4]]), TypeError, "numpy.ndarray"),
    ("complex_dtype", lambda f: f(SMALL.astype(np.complex64)), TypeError, "complex64"),
    ("int64_beyond_int32", lambda f: f(SMALL.astype(np.int64) + 2**31, code=411), ValueError, "int32"),
    ("float_nan", lambda f: f(np.full((64, 64), np.nan), code=411), ValueError, "NaN"),
    ("int8_dtype", lambda f: f(SMALL.astype(np.int8)), TypeError, "int8"),
    ("bool_dtype", lambda f: f(SMALL.astype(bool)), TypeError, "bool"),
    ("one_dimension", lambda f: f(SMALL[0]), ValueError, "2-D"),
    ("three_dimensions", lambda f: f(SMALL.reshape(64, 8, 8)), ValueError, "2-D"),
    ("three_rows", lambda f: f(SMALL[:3]), ValueError, "32 .. 8192"),
    ("no_columns", lambda f: f(SMALL[:, :0], code=411), ValueError, "4 .. 3999"),
    ("4000_columns", lambda f: f(np.zeros((8, 4000), np.uint16), code=411), ValueError, "4 .. 3999"),
    ("levels_negative", lambda f: f(SMALL, levels=-1), ValueError, "levels"),
    ("levels_zero", lambda f: f(SMALL, levels=0), ValueError, "levels 0: give 1 .. 12"),
    ("levels_too_many", lambda f: f(SMALL, levels=13), ValueError, "levels"),
    ("levels_float", lambda f: f(SMALL, levels=1.0), TypeError, "levels"),
    ("levels_bool", lambda f: f(SMALL, levels=True), TypeError, "levels"),
    ("code_text", lambda f: f(SMALL, code="411"), TypeError, "code"),
    ("code_float", lambda f: f(SMALL, code=411.0), TypeError, "code"),
    ("code_in_list_float", lambda f: f(SMALL, levels=2, code=[411, 4.0]), TypeError, "code"),
    ("code_beyond_int", lambda f: f(SMALL, code=2**31), ValueError, "int range"),
    ("codes_for_levels", lambda f: f(SMALL, levels=3, code=[411, 401]), ValueError, "2 codes for 3 levels"),
    ("codes_empty", lambda f: f(SMALL, code=[]), ValueError, "0 codes"),
    ("method_unknown", lambda f: f(SMALL, method="median"), ValueError, "the methods are harmonic and sequence"),
    ("method_not_text", lambda f: f(SMALL, method=1), TypeError, "method"),
]

BAD_LINES = [
    ("lines_number", 5, TypeError, "lines"),
    ("lines_bytes", b"1\n9,9,0,9\n", TypeError, "lines"),
    ("lines_nul", "1\n9,9,0,9\0", ValueError, "NUL"),
    ("entry_three_values", [(9, 9, 0)], ValueError, "entry 0"),
    ("entry_text", ["9,9,0,9"], ValueError, "entry 0"),
    ("entry_float", [(9, 9, 0, 9.5)], TypeError, "entry 0"),
    ("entry_negative", [(9, 9, 0, 9), (9, 9, -1, 9)], ValueError, "entry 1"),
    ("entry_beyond_int", [(9, 9, 0, 2**31)], ValueError, "entry 0"),

]


@pytest.mark.parametrize("name, call, error, text", BAD_ARGUMENTS, ids=[r[0] for r in BAD_ARGUMENTS])
@pytest.mark.parametrize("entry", ["filter", "detect"])
def test_bad_arguments(entry, name, call, error, text):
    with pytest.raises(error, match=text):
        call(getattr(quellmark, entry))


@pytest.mark.parametrize("name, lines, error, text", BAD_LINES, ids=[r[0] for r in BAD_LINES])
def test_bad_line_lists(name, lines, error, text):
    with pytest.raises(error, match=text):
        quellmark.filter(SMALL, lines=lines)


@pytest.fixture(scope="module")
def fine_grid():
    """A fine vertical grid, for which FilterBegin reads the list."""
    return grid_image(np.uint16, period=2.5)


@pytest.mark.parametrize("lines", ["0\n", "201\n", "1\n0,0,0,100\n", [(1, 1, 0, 100)], [(9, 9, 0, 9)] * 201],
                         ids=["count_zero", "count_above_200", "edge_column", "edge_tuple", "tuples_above_200"])
@pytest.mark.parametrize("method", ["harmonic", "sequence"])
def test_refused_line_list(fine_grid, lines, method, tmp_path):
    before = fine_grid.copy()
    with pytest.raises(ValueError, match="line list refused") as raised:
        quellmark.filter(fine_grid, lines=lines, method=method)
    assert "refused: line list refused" not in str(raised.value)  # said once
    assert np.array_equal(fine_grid, before)
    # A file: refused before anything is written.
    src = tmp_path / "in.tif"
    Image.fromarray(fine_grid, mode="I;16").save(src)
    with pytest.raises(ValueError, match="line list refused"):
        quellmark.filter_file(src, tmp_path / "out.tif", lines=lines, method=method)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif"]


def test_failed_call_raises_quellmark_error():
    # Six calls on a 64 x 64 image: the sixth gets a 2 x 2 band.
    image = grid_image(np.uint16, side=64)
    before = image.copy()
    with pytest.raises(quellmark.QuellmarkError) as raised:
        quellmark.filter(image, levels=6, code=1)
    error = raised.value
    assert (error.status, error.status_name, error.level) == (-1, "BAD_IMAGE", 5)
    assert "BAD_IMAGE" in str(error) and "2 x 2" in str(error)
    assert [c.status_name for c in error.report.calls] == ["FILTERED"] * 5 + ["BAD_IMAGE"]
    assert np.array_equal(image, before)


def test_file_errors(tmp_path):
    image = grid_image(np.uint8, side=256)
    png = tmp_path / "in.png"
    Image.fromarray(image, mode="L").save(png)
    out = tmp_path / "out.png"

    with pytest.raises(FileNotFoundError):
        quellmark.filter_file(tmp_path / "absent.png", out)
    with pytest.raises(FileNotFoundError):
        quellmark.read_image(tmp_path / "absent.png")

    text = tmp_path / "notes.txt"
    text.write_text("not an image\n")
    for call in (lambda: quellmark.filter_file(text, out), lambda: quellmark.read_image(text)):
        with pytest.raises(quellmark.ImageFileError, match="unsupported file") as raised:
            call()
        assert isinstance(raised.value, OSError)

    # DICOM output needs a DICOM source; nothing is left behind.
    with pytest.raises(quellmark.ImageFileError, match="DICOM input"):
        quellmark.filter_file(png, tmp_path / "out.dcm", code=1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.png", "notes.txt"]

    for overwrite in (False, True):
        with pytest.raises(ValueError, match="input itself"):
            quellmark.filter_file(png, png, code=1, overwrite=overwrite)

    wide = tmp_path / "wide.png"
    Image.fromarray(np.zeros((8, 4000), np.uint8), mode="L").save(wide)
    with pytest.raises(ValueError, match="too large"):
        quellmark.filter_file(wide, out, code=411)

    out.write_bytes(b"keep")
    with pytest.raises(FileExistsError):
        quellmark.filter_file(png, out, code=1)
    assert out.read_bytes() == b"keep"
    with pytest.raises(TypeError, match="code"):
        quellmark.filter_file(png, out, code="1", overwrite=True)
    assert out.read_bytes() == b"keep"
    assert np.array_equal(np.asarray(Image.open(png)), image)


def test_dataset_errors(radiograph):
    import pydicom

    with pytest.raises(TypeError, match="pydicom Dataset"):
        quellmark.filter_dataset(str(radiograph))
    ds = pydicom.dcmread(radiograph)
    del ds.file_meta.TransferSyntaxUID
    with pytest.raises(ValueError, match="Transfer Syntax UID"):
        quellmark.filter_dataset(ds)
    with pytest.raises(ValueError, match="the methods are"):
        quellmark.filter_dataset(pydicom.dcmread(radiograph), method="median")
    bare = pydicom.dcmread(radiograph)
    del bare.file_meta
    with pytest.raises(ValueError, match="file meta"):
        quellmark.filter_dataset(bare)
    # A sequence nested 200 deep: refused with the reason, not a RecursionError.
    deep = pydicom.dcmread(radiograph)
    item = deep
    for _ in range(200):
        inner = pydicom.Dataset()
        item.ReferencedImageSequence = pydicom.Sequence([inner])
        item = inner
    with pytest.raises(ValueError, match="nest deeper than"):
        quellmark.filter_dataset(deep)

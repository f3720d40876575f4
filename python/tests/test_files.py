"""filter_file(), filter_dataset() and read_image(): files through the host
layer, written as the tool writes them."""

import copy

import numpy as np
import pydicom
import pytest
from PIL import Image
from pydicom.uid import ExplicitVRLittleEndian

import quellmark
from conftest import grid_image


def test_read_image_decodes_the_radiograph_as_pydicom_does(radiograph):
    pixels, info = quellmark.read_image(radiograph)
    ds = pydicom.dcmread(radiograph)
    assert pixels.dtype == np.uint16 and pixels.shape == (ds.Rows, ds.Columns)
    assert info["format"] == "DICOM" and info["bits_stored"] == ds.BitsStored == 10
    assert info["monochrome1"] and not info["signed"]
    try:
        decoded = ds.pixel_array
    except Exception as missing:  # pydicom decodes JPEG 2000 only with a plug-in
        pytest.skip(f"pydicom cannot decode {radiograph.name}: {missing}")
    # Lossless JPEG 2000: both decoders give the stored values exactly.
    assert np.array_equal(pixels, decoded)


@pytest.fixture(scope="module")
def tool_output(tool, radiograph, tmp_path_factory):
    """The tool's derived instance of the radiograph."""
    out = tmp_path_factory.mktemp("tool") / "out.dcm"
    # No grid in it: the tool says so by its exit status, having written.
    tool("filter", radiograph, "-o", out, "-q", "--method", "sequence", expect=4)
    return pydicom.dcmread(out)


def test_dicom_file_is_the_tools_derived_instance(radiograph, tool_output, tmp_path):
    src = pydicom.dcmread(radiograph)
    report = quellmark.filter_file(radiograph, tmp_path / "out.dcm", method="sequence")
    assert report.filtered and report.output == str(tmp_path / "out.dcm")
    out = pydicom.dcmread(tmp_path / "out.dcm")
    assert np.array_equal(out.pixel_array, tool_output.pixel_array)
    assert not np.array_equal(out.pixel_array, quellmark.read_image(radiograph)[0])
    assert out.file_meta.TransferSyntaxUID == ExplicitVRLittleEndian
    assert out.ImageType[0] == "DERIVED"
    assert "filtering code 411" in out.DerivationDescription
    assert out.DerivationDescription == tool_output.DerivationDescription
    assert out.SOPInstanceUID not in (src.SOPInstanceUID, tool_output.SOPInstanceUID)
    assert out.SeriesInstanceUID == src.SeriesInstanceUID
    assert (out.PatientID, out.StudyInstanceUID, out.BitsStored) == (
        src.PatientID, src.StudyInstanceUID, src.BitsStored)
    assert out.pixel_array.max() <= 2**10 - 1  # clamped to Bits Stored

    again = quellmark.filter_file(radiograph, tmp_path / "series.dcm", new_series=True, code=[1, 1],
                                  levels=2)
    series = pydicom.dcmread(tmp_path / "series.dcm")
    assert again.filtered and series.SeriesInstanceUID != src.SeriesInstanceUID
    assert "2 pyramid levels" in series.DerivationDescription


def test_dataset_filters_as_the_tool_and_stays_as_it_was(radiograph, tool_output):
    ds = pydicom.dcmread(radiograph)
    kept = copy.deepcopy(ds)
    derived, report = quellmark.filter_dataset(ds, method="sequence")
    assert report.filtered and report.output is None
    assert np.array_equal(derived.pixel_array, tool_output.pixel_array)
    assert derived.ImageType[0] == "DERIVED" and derived.SOPInstanceUID != ds.SOPInstanceUID
    assert ds == kept and ds.file_meta == kept.file_meta

    # An uncompressed dataset whose pixels were replaced in memory.
    grid = grid_image(np.uint16, side=ds.Rows, columns=ds.Columns) >> 6
    ds.PixelData = grid.tobytes()
    ds["PixelData"].VR, ds["PixelData"].is_undefined_length = "OW", False
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    derived, report = quellmark.filter_dataset(ds, method="sequence")
    expected, _ = quellmark.filter(grid, method="sequence")
    assert report.grid is not None and report.grid.period == pytest.approx(2.5, abs=0.1)
    assert np.array_equal(derived.pixel_array, np.minimum(expected, 2**10 - 1))

    nothing, report = quellmark.filter_dataset(ds, code=-1)
    assert nothing is None and report.nothing_to_do


@pytest.mark.parametrize("name, mode, dtype", [("in.tif", "I;16", np.uint16), ("in.png", "L", np.uint8)])
def test_tiff_and_png_files_filter_as_arrays(tmp_path, name, mode, dtype):
    image = grid_image(dtype, side=800)
    src = tmp_path / name
    Image.fromarray(image, mode=mode).save(src)
    dst = tmp_path / ("out" + src.suffix)
    report = quellmark.filter_file(src, dst, method="sequence")
    expected, array_report = quellmark.filter(image, method="sequence")
    result = np.asarray(Image.open(dst))
    assert result.dtype == dtype and np.array_equal(result, expected)
    assert report.calls[0].status_name == "FILTERED" and report.grid == array_report.grid
    read, info = quellmark.read_image(dst)
    assert np.array_equal(read, expected) and info["bit_depth"] == 8 * np.dtype(dtype).itemsize

    # overwrite replaces; nothing to do writes nothing.
    assert quellmark.filter_file(src, dst, code=1, overwrite=True).output == str(dst)
    report = quellmark.filter_file(src, tmp_path / "none.png", code=-1)
    assert report.output is None and report.nothing_to_do
    assert not (tmp_path / "none.png").exists()

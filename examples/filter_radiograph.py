#!/usr/bin/python3
"""Filters a real radiograph from Python and draws what the filter did.

Reads a DICOM radiograph with pydicom, lays a synthetic anti-scatter grid of
the given period on its pixels (the radiographs in tests/data carry none;
--period 0 filters them as they are), filters the Dataset with both of
quellmark's methods, the grid method first, and saves the derived instances
and a figure that shows them side by side: before, after, their difference
and the spectra.

    PYTHONPATH=build/python /usr/bin/python3 examples/filter_radiograph.py \\
        tests/data/radiographs/RG3_J2KR.dcm -o radiograph-out

Writes FOLDER/filtered-grid.dcm, FOLDER/filtered-sequence.dcm and
FOLDER/filter_radiograph.png and prints both reports.
"""

import argparse
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pydicom  # noqa: E402
from pydicom.uid import ExplicitVRLittleEndian  # noqa: E402

import quellmark  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_INPUT = HERE.parent / "tests" / "data" / "radiographs" / "RG3_J2KR.dcm"


def stored_pixels(ds, path):
    """The stored values. pydicom decodes JPEG 2000 only with a plug-in
    (Pillow built with OpenJPEG, pylibjpeg or python-gdcm); quellmark's own
    DICOM reader, the one the tool uses, always does."""
    try:
        return ds.pixel_array
    except Exception as missing:  # no handler for this transfer syntax
        print(f"pydicom cannot decode {path.name} ({missing}); using quellmark's reader")
        return quellmark.read_image(path)[0]


def lay_grid(pixels, period, bits_stored):
    """Multiplies the image by a strip pattern of the given period along the
    columns (strips absorbing 10 % of the beam over 40 % of each period), as
    a grid in front of the detector would."""
    columns = np.arange(pixels.shape[1])
    strips = (np.mod(columns + 0.3, period) < 0.4 * period).astype(np.float64)
    gridded = pixels.astype(np.float64) * (1.0 - 0.10 * strips)[np.newaxis, :]
    return np.clip(np.rint(gridded), 0, 2**bits_stored - 1).astype(pixels.dtype)


def log_spectrum(image):
    values = image.astype(np.float64)
    return np.log1p(np.abs(np.fft.fftshift(np.fft.fft2(values - values.mean()))))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", nargs="?", type=pathlib.Path, default=DEFAULT_INPUT,
                        help="single-frame grayscale DICOM (default: %(default)s)")
    parser.add_argument("-o", "--output", type=pathlib.Path, default=pathlib.Path("radiograph-out"),
                        help="output folder (default: %(default)s)")
    parser.add_argument("--period", type=float, default=2.5,
                        help="period in pixels of the grid laid on first; 0: none (default: %(default)s)")
    parser.add_argument("--code", type=int, default=411,
                        help="the sequence's filtering code (default: %(default)s)")
    args = parser.parse_args(argv)

    ds = pydicom.dcmread(args.input)
    before = stored_pixels(ds, args.input)
    if args.period > 0:
        before = lay_grid(before, args.period, int(ds.BitsStored))
        # The pixels now replace the compressed ones, uncompressed.
        ds.PixelData = before.tobytes()
        ds["PixelData"].VR, ds["PixelData"].is_undefined_length = "OW", False
        ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian

    # Both methods on the same Dataset: the grid method (the default) first,
    # then the library's sequence with the given code.
    results = []
    for name, options in (("grid method", {}), (f"sequence, code {args.code}", {"code": args.code})):
        derived, report = quellmark.filter_dataset(ds, **options)
        print(f"{name}:\n{report}")
        if derived is None:
            print(f"{name}: nothing to do, no output")
            return 1
        grid = report.grid
        found = (f"grid found: period {grid.period:.2f} px, {grid.orientation} lines"
                 if grid else "no grid found")
        results.append((name, derived, found))
    args.output.mkdir(parents=True, exist_ok=True)
    for (name, derived, _), file in zip(results, ("filtered-grid.dcm", "filtered-sequence.dcm")):
        derived.save_as(args.output / file)

    # MONOCHROME1 stores high values dark; show it as a viewer would.
    cmap = "gray_r" if ds.PhotometricInterpretation == "MONOCHROME1" else "gray"
    low, high = np.percentile(before, [1, 99])
    figure, axes = plt.subplots(3, 3, figsize=(15, 15))
    rows = [[(before, "before", dict(cmap=cmap, vmin=low, vmax=high)),
             (log_spectrum(before), "spectrum before (log magnitude)", dict(cmap="magma")),
             (None, f"{args.input.name}", None)]]
    for name, derived, found in results:
        after = derived.pixel_array
        difference = before.astype(np.int32) - after.astype(np.int32)
        spread = max(1, np.percentile(np.abs(difference), 99))
        rows.append([(after, f"{name}: after ({found})", dict(cmap=cmap, vmin=low, vmax=high)),
                     (log_spectrum(after), f"{name}: spectrum after", dict(cmap="magma")),
                     (difference, f"{name}: before - after",
                      dict(cmap="RdBu", vmin=-spread, vmax=spread))])
    for axis_row, panels in zip(axes, rows):
        for axis, (image, title, style) in zip(axis_row, panels):
            axis.set_axis_off()
            axis.set_title(title)
            if image is None:
                continue
            shown = axis.imshow(image, interpolation="nearest", **style)
            figure.colorbar(shown, ax=axis, shrink=0.8)
    figure.tight_layout()
    picture = args.output / "filter_radiograph.png"
    figure.savefig(picture, dpi=80)
    print(f"written: {picture}, {args.output / 'filtered-grid.dcm'} and "
          f"{args.output / 'filtered-sequence.dcm'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

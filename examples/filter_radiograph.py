#!/usr/bin/python3
"""Filters a real radiograph from Python and draws what the filter did.

Reads a DICOM radiograph with pydicom, lays a synthetic anti-scatter grid of
the given period on its pixels (the radiographs in tests/data carry none;
--period 0 filters them as they are), filters the Dataset with quellmark,
saves the derived instance and a figure: before, after, their difference,
and both spectra.

    PYTHONPATH=build/python /usr/bin/python3 examples/filter_radiograph.py \\
        tests/data/radiographs/RG3_J2KR.dcm -o radiograph-out

Writes FOLDER/filtered.dcm and FOLDER/filter_radiograph.png and prints the
filter's report.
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
    parser.add_argument("--code", type=int, default=411, help="filtering code (default: %(default)s)")
    args = parser.parse_args(argv)

    ds = pydicom.dcmread(args.input)
    before = stored_pixels(ds, args.input)
    if args.period > 0:
        before = lay_grid(before, args.period, int(ds.BitsStored))
        # The pixels now replace the compressed ones, uncompressed.
        ds.PixelData = before.tobytes()
        ds["PixelData"].VR, ds["PixelData"].is_undefined_length = "OW", False
        ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian

    derived, report = quellmark.filter_dataset(ds, code=args.code)
    print(report)
    if derived is None:
        print("nothing to do: no output")
        return 1
    after = derived.pixel_array
    args.output.mkdir(parents=True, exist_ok=True)
    derived.save_as(args.output / "filtered.dcm")

    grid = report.grid
    found = (f"grid found: period {grid.period:.2f} px, {grid.orientation} lines"
             if grid else "no grid found")
    print(found)

    # MONOCHROME1 stores high values dark; show it as a viewer would.
    cmap = "gray_r" if ds.PhotometricInterpretation == "MONOCHROME1" else "gray"
    low, high = np.percentile(before, [1, 99])
    difference = before.astype(np.int32) - after.astype(np.int32)
    spread = max(1, np.percentile(np.abs(difference), 99))
    figure, axes = plt.subplots(2, 3, figsize=(15, 10))
    panels = [
        (before, "before", dict(cmap=cmap, vmin=low, vmax=high)),
        (after, "after", dict(cmap=cmap, vmin=low, vmax=high)),
        (difference, "difference (before - after)", dict(cmap="RdBu", vmin=-spread, vmax=spread)),
        (log_spectrum(before), "spectrum before (log magnitude)", dict(cmap="magma")),
        (log_spectrum(after), "spectrum after (log magnitude)", dict(cmap="magma")),
    ]
    for axis, (image, title, style) in zip(axes.flat, panels):
        shown = axis.imshow(image, interpolation="nearest", **style)
        axis.set_title(title)
        axis.set_axis_off()
        figure.colorbar(shown, ax=axis, shrink=0.8)
    axes.flat[-1].set_axis_off()
    axes.flat[-1].text(0.0, 0.5, f"{args.input.name}\ncode {args.code}\n{found}", va="center")
    figure.tight_layout()
    picture = args.output / "filter_radiograph.png"
    figure.savefig(picture, dpi=80)
    print(f"written: {picture} and {args.output / 'filtered.dcm'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

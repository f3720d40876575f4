"""The example script runs from the command line and filters what it says."""

import subprocess
import sys

import numpy as np
import pydicom
import pytest
from matplotlib.image import imread

import quellmark
from conftest import SOURCE_DIR


def test_example_filters_the_radiograph(radiograph, tmp_path):
    script = SOURCE_DIR / "examples" / "filter_radiograph.py"
    done = subprocess.run([sys.executable, str(script), str(radiograph), "-o", str(tmp_path),
                           "--period", "2.5"], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert "Quellmark level 0 (1760 x 1760, code 411): filtered" in done.stdout
    # The grid method reports first, then the sequence.
    assert done.stdout.index("grid method:") < done.stdout.index("sequence, code 411:")

    figure = imread(tmp_path / "filter_radiograph.png")
    assert figure.shape[0] > 400 and figure.shape[1] > 600
    # The picture is not blank: the panels hold images.
    assert figure[..., :3].std() > 0.05

    source = quellmark.read_image(radiograph)[0].astype(np.float64)
    # The strips the script laid on (10 % of the beam over 40 % of each
    # 2.5 px period) are gone again: the mean level is kept and the column
    # means no longer follow the strips (the notch takes the fundamental;
    # what remains is the rectangular profile's harmonics).
    strips = np.mod(np.arange(source.shape[1]) + 0.3, 2.5) < 1.0
    gridded = source * np.where(strips, 0.9, 1.0)

    def strip_contrast(image):
        columns = image.mean(axis=0)
        return abs(columns[strips].mean() - columns[~strips].mean()) / columns.mean()

    for name in ("filtered-grid.dcm", "filtered-sequence.dcm"):
        derived = pydicom.dcmread(tmp_path / name)
        assert derived.ImageType[0] == "DERIVED", name
        after = derived.pixel_array.astype(np.float64)
        assert after.mean() == pytest.approx(gridded.mean(), rel=0.005), name
        assert strip_contrast(after) < 0.25 * strip_contrast(gridded), name

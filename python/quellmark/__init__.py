"""Anti-scatter grid suppression for digital radiography, from Python.

quellmark finds the periodic line pattern an anti-scatter grid leaves in a
detector image and removes it with a notch in the image's spectrum; on
request it also attenuates weak, noise-dominated spectral bins, and it
corrects listed defective detector lines when the grid is fine enough to hide
them. This package runs the very code the ``quellmark`` tool runs:

    >>> import numpy as np, quellmark
    >>> out, report = quellmark.filter(image)            # 2-D uint16 array
    >>> report.calls[0].status_name, report.calls[0].grid
    ('FILTERED', Grid(peak=(0.1875, 1.0), period=2.46..., orientation='vertical', ...))
    >>> quellmark.detect(image)                           # the grid, or None
    >>> quellmark.filter_file("in.dcm", "out.dcm")        # TIFF, PNG, DICOM

Options shared by every filtering call (keyword-only):

code
    The filtering code, three digits HTU: U = weak-bin attenuation keeping
    U x 5 % of the bins unchanged (0: none); T > 0 = remove the grid peak (the
    first such call seeks the grid: T = 3 at level 0 looks at periods of 4..8
    px, T = 2 at level 1 uses the central window, otherwise periods below 4
    px); H = the attenuation's floor gain in twentieths (0 means 4). 411 =
    floor 0.2, notch, keep 5 %; 1 = attenuation only; a negative code asks for
    nothing. One int for every call, or a sequence of one per call.
levels
    How many pyramid levels below full resolution are filtered too. 0 filters
    the image itself (one library call; the tool's ``--levels 1``). N > 0
    builds a Laplacian pyramid and filters its N + 1 detail bands, finest
    first (the tool's ``--levels N+1``); ``code`` may then hold N + 1 codes.
lines
    The detector's defective-line list, as the list text (first line the
    count, then ``x1,x2,y1,y2`` per line) or a sequence of ``(x1, x2, y1,
    y2)`` tuples. A defective column c over rows y1..y2-1 is ``(c, c, y1,
    y2)``, a defective row r over columns x1..x2-1 ``(x1, x2, r, r)``. The
    lines are pre-filled and repaired only when a fine grid (period 2..3 px)
    runs along them. None, an empty text or an empty sequence: no list.
method
    ``"sequence"``: the library's filtering sequence, with the options above.
    ``"harmonic"``: the host layer's second grid suppression beside the
    library, which finds the grid by its whole harmonic series in the log
    image and divides the fitted grid out; it takes no code, levels or lines,
    takes uint8, uint16 and int16 images up to 8192 pixels each way, and
    reports a HarmonicReport (its grid a HarmonicGrid).

Threads: the library's state is process-wide, so calls from several threads
run one after the other (one lock around each whole sequence); the GIL is
released while the library works.
"""

from __future__ import annotations

import copy
import dataclasses
import numbers
import os
import tempfile
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

from . import _quellmark
from ._quellmark import ImageFileError

__all__ = [
    "filter",
    "detect",
    "filter_file",
    "filter_dataset",
    "read_image",
    "Grid",
    "CallReport",
    "Report",
    "HarmonicLine",
    "HarmonicGrid",
    "HarmonicReport",
    "QuellmarkError",
    "ImageFileError",
    "METHODS",
]

__version__ = _quellmark.__version__

#: The filtering methods this build offers.
METHODS = ("sequence", "harmonic")

Lines = Union[None, str, Sequence[Tuple[int, int, int, int]]]
Code = Union[int, Sequence[int]]

_LINES_REFUSED = -3
_MAX_LINE_ENTRIES = _quellmark.MAX_LINE_ENTRIES
_INT_MAX = 2**31 - 1


@dataclass(frozen=True)
class Grid:
    """A grid peak: where it sits in the spectrum and what follows from it.

    peak
        (x, y) in the library's peak coordinates: (1, 1) is zero frequency,
        x runs along the columns, y along the rows, 0 and 2 are the Nyquist
        frequency.
    period
        The grid period in pixels (2 / the peak's distance from (1, 1)).
    orientation
        "vertical", "horizontal" or "oblique": the direction of the lines.
    method
        The detection that found it ("high-band block voting", "central
        window", "mid-band block voting", "detail-layer voting"), or None for
        a peak carried over from an earlier call (rescaled for the halved
        image).
    corrected_lines
        "columns" or "rows" when this is a fine grid (2 < period < 3 px along
        an axis), whose listed defective lines of that direction are
        corrected; None otherwise.
    level, size
        The pyramid level and (rows, columns) of the image it was found in or
        applied to.
    """

    peak: Tuple[float, float]
    period: float
    orientation: str
    method: Optional[str]
    corrected_lines: Optional[str]
    level: int
    size: Tuple[int, int]


@dataclass(frozen=True)
class CallReport:
    """What one library filtering call did.

    status and status_name are the call's result: "FILTERED" (pixels
    replaced), "NOTHING_TO_DO" (no notch and no attenuation: pixels
    untouched, not an error), or a failure ("BAD_IMAGE", "TOO_LARGE",
    "NO_SEQUENCE", "NO_PADDED_SIZE"). notch says what the call did about the
    grid: "detected", "no peak found", "rescaled", "dropped (...)" or "none"
    (not asked for); grid is the peak the notch used, if any; notch_applied
    says whether the pass ran with it, and width_factor is then the notch's
    width factor.
    """

    level: int
    size: Tuple[int, int]
    code: int
    status: int
    status_name: str
    description: str
    notch: str
    grid: Optional[Grid]
    notch_applied: bool
    width_factor: Optional[float]
    seconds: float

    @property
    def method(self) -> Optional[str]:
        """The detection method this call ran, or None."""
        return self.grid.method if self.grid is not None else None


@dataclass(frozen=True)
class Report:
    """What a whole filtering sequence did.

    calls
        One CallReport per library filtering call, finest level first.
    fine_grid
        The fine-grid vote the line correction runs on (only when a line list
        was given; None when none was found or no list given).
    lines_prefilled, lines_repaired
        How many listed lines were pre-filled before filtering and repaired
        after.
    begin_status_name, end_status_name
        The line calls' results: "PREFILLED" / "REPAIRED" with a count,
        "NO_LINES", "LINES_NO_AXIS" (the grid runs neither along rows nor
        along columns), "LINES_REFUSED", ...
    filtered
        True when at least one call replaced pixels; False when every call
        had nothing to do (the output then equals the input).
    output
        filter_file: the file written, or None when nothing was written
        (nothing to do). None for arrays.
    text
        The tool's account of the run, as ``quellmark filter`` prints it.
    json
        The run as JSON text, as ``quellmark filter --report-json`` writes
        it (each entry's "run").
    """

    method: str
    calls: Tuple[CallReport, ...]
    fine_grid: Optional[Grid]
    begin_status: int
    begin_status_name: str
    begin_description: str
    lines_prefilled: int
    end_status: int
    end_status_name: str
    end_description: str
    lines_repaired: int
    filtered: bool
    output: Optional[str]
    text: str
    json: str

    @property
    def nothing_to_do(self) -> bool:
        """True when no call changed a pixel (every status NOTHING_TO_DO)."""
        return not self.filtered

    @property
    def grid(self) -> Optional[Grid]:
        """The grid the sequence detected (at its first notch call), or None."""
        for call in self.calls:
            if call.notch == "detected":
                return call.grid
        return None

    def __str__(self) -> str:
        return self.text


@dataclass(frozen=True)
class HarmonicLine:
    """One line of the grid's harmonic series on the pixel lattice: order 1
    is the fundamental; frequency (fx, fy) in cycles per pixel, folded into
    -0.5 .. 0.5; amplitude the relative modulation of the gain; level_db the
    line's level in dB re the image mean."""

    order: int
    frequency: Tuple[float, float]
    amplitude: float
    level_db: float


@dataclass(frozen=True)
class HarmonicGrid:
    """The grid the harmonic method found, as it appears on the lattice (a
    grid finer than two pixels at the period it aliases to): its
    fundamental's frequency (fx, fy) in cycles per pixel, period in pixels,
    orientation ("vertical" or "horizontal"), the lines' tilt from the image
    axis, the gain's modulation (max - min) / (max + min), how far its
    strongest line stands above its neighbourhood, and every line found."""

    frequency: Tuple[float, float]
    period: float
    orientation: str
    tilt_degrees: float
    modulation: float
    prominence_db: float
    harmonics: Tuple[HarmonicLine, ...]
    method: str = "harmonic"


@dataclass(frozen=True)
class HarmonicReport:
    """What the harmonic method did: the grid it found (None: the image is
    left bit-identical and filtered is False), the account as ``quellmark
    filter --method harmonic`` prints it, and its JSON. output as for
    Report."""

    method: str
    grid: Optional[HarmonicGrid]
    filtered: bool
    output: Optional[str]
    seconds: float
    text: str
    json: str

    @property
    def nothing_to_do(self) -> bool:
        """True when no grid was found and no pixel changed."""
        return not self.filtered

    def __str__(self) -> str:
        return self.text


class QuellmarkError(RuntimeError):
    """A library call failed: status (the library's code, e.g. -1) and
    status_name (e.g. "BAD_IMAGE") say why, level says which call, report
    holds the whole run."""

    def __init__(self, message: str, status: int, status_name: str, level: int,
                 report: Optional[Report] = None) -> None:
        super().__init__(message)
        self.status = status
        self.status_name = status_name
        self.level = level
        self.report = report


def _grid(record: Optional[dict], level: int, size: Tuple[int, int],
          method: Optional[str]) -> Optional[Grid]:
    if record is None:
        return None
    return Grid(peak=(record["x"], record["y"]), period=record["period"],
                orientation=record["orientation"], method=method,
                corrected_lines=record["corrected_lines"], level=level, size=size)


def _report(run: dict, method: str, output: Optional[str] = None) -> Report:
    calls = []
    for c in run["calls"]:
        size = (c["height"], c["width"])
        calls.append(CallReport(
            level=c["level"], size=size, code=c["code"], status=c["status"],
            status_name=c["status_name"], description=c["description"], notch=c["notch"],
            grid=_grid(c["peak"], c["level"], size, c["method"] if c["notch"] == "detected" else None),
            notch_applied=c["notch_applied"], width_factor=c["width_factor"], seconds=c["seconds"]))
    full = (calls[0].size if calls else (0, 0))
    return Report(
        method=method, calls=tuple(calls),
        fine_grid=_grid(run["fine_peak"], 0, full, "detail-layer voting"),
        begin_status=run["begin_status"], begin_status_name=run["begin_status_name"],
        begin_description=run["begin_description"],
        lines_prefilled=max(run["begin_status"], 0),
        end_status=run["end_status"], end_status_name=run["end_status_name"],
        end_description=run["end_description"],
        lines_repaired=max(run["end_status"], 0),
        filtered=run["filtered"], output=output, text=run["text"], json=run["json"])


def _harmonic_grid(record: dict) -> Optional[HarmonicGrid]:
    if not record["found"]:
        return None
    return HarmonicGrid(
        frequency=(record["fx"], record["fy"]), period=record["period"],
        orientation=record["orientation"], tilt_degrees=record["tilt_degrees"],
        modulation=record["modulation"], prominence_db=record["prominence_db"],
        harmonics=tuple(HarmonicLine(order=h["order"], frequency=(h["fx"], h["fy"]),
                                     amplitude=h["amplitude"], level_db=h["level_db"])
                        for h in record["harmonics"]))


def _harmonic_report(record: dict, output: Optional[str] = None) -> HarmonicReport:
    return HarmonicReport(method="harmonic", grid=_harmonic_grid(record),
                          filtered=record["filtered"], output=output,
                          seconds=record["seconds"], text=record["text"], json=record["json"])


def _no_sequence_options(code: Any, levels: Any, lines: Any) -> None:
    if not (isinstance(code, numbers.Integral) and code == 411) or levels != 0 or lines is not None:
        raise ValueError("code, levels and lines belong to method 'sequence'; "
                         "the harmonic method takes none")


def _check_run(report: Report) -> None:
    """Raises for what the run says went wrong: a failed call, a refused list."""
    for call in report.calls:
        if call.status_name not in ("FILTERED", "NOTHING_TO_DO"):
            raise QuellmarkError(
                f"level {call.level} ({call.size[0]} x {call.size[1]}): {call.description} "
                f"({call.status_name}, status {call.status})",
                call.status, call.status_name, call.level, report)
    if report.begin_status == _LINES_REFUSED:
        raise ValueError(f"line list refused: {report.begin_description}")


def _codes(code: Code, levels: Any) -> list:
    if isinstance(levels, bool) or not isinstance(levels, numbers.Integral):
        raise TypeError(f"levels must be an int, not {type(levels).__name__}")
    if not 0 <= levels <= _quellmark.MAX_LEVELS:
        raise ValueError(f"levels must be 0 .. {_quellmark.MAX_LEVELS}, not {levels}")
    codes = [code] if isinstance(code, numbers.Integral) else code
    if isinstance(codes, (str, bytes)) or not isinstance(codes, Sequence):
        raise TypeError(f"code must be an int or a sequence of ints, not {type(code).__name__}")
    if len(codes) not in (1, levels + 1):
        raise ValueError(f"{len(codes)} codes for {levels + 1} calls (levels={levels}); "
                         "give one code, or one per call")
    out = []
    for c in codes:
        if isinstance(c, bool) or not isinstance(c, numbers.Integral):
            raise TypeError(f"code must be an int, not {type(c).__name__}")
        if not -_INT_MAX - 1 <= c <= _INT_MAX:
            raise ValueError(f"code {c} is beyond the 32-bit int range")
        out.append(int(c))
    return out


def _lines_text(lines: Lines) -> str:
    if lines is None:
        return ""
    if isinstance(lines, str):
        if "\0" in lines:
            raise ValueError("line list text contains a NUL character")
        return lines
    if isinstance(lines, bytes) or not isinstance(lines, Sequence):
        raise TypeError("lines must be the list text (str) or a sequence of (x1, x2, y1, y2), "
                        f"not {type(lines).__name__}")
    if len(lines) == 0:
        return ""
    if len(lines) > _MAX_LINE_ENTRIES:
        raise ValueError(f"{len(lines)} line entries; the list takes 1 .. {_MAX_LINE_ENTRIES}")
    rows = []
    for i, entry in enumerate(lines):
        if isinstance(entry, (str, bytes)) or not isinstance(entry, Sequence) or len(entry) != 4:
            raise ValueError(f"line entry {i} is {entry!r}, not (x1, x2, y1, y2)")
        for v in entry:
            if isinstance(v, bool) or not isinstance(v, numbers.Integral):
                raise TypeError(f"line entry {i} holds {v!r}; coordinates are ints")
            if not 0 <= v <= _INT_MAX:
                raise ValueError(f"line entry {i} holds {v}; coordinates are 0 .. {_INT_MAX}")
        rows.append(",".join(str(int(v)) for v in entry))
    return f"{len(rows)}\n" + "\n".join(rows) + "\n"


def _method(method: Any) -> str:
    if not isinstance(method, str):
        raise TypeError(f"method must be a str, not {type(method).__name__}")
    if method not in METHODS:
        raise ValueError(f"unknown method {method!r}; this build offers {', '.join(METHODS)}")
    return method


def _native(image: Any) -> np.ndarray:
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image must be a numpy.ndarray, not {type(image).__name__}")
    if image.dtype.kind in "ui" and not image.dtype.isnative:
        return image.astype(image.dtype.newbyteorder("="))
    return image


def filter(image: np.ndarray, *, code: Code = 411, levels: int = 0, lines: Lines = None,
           method: str = "sequence") -> Tuple[np.ndarray, Union[Report, HarmonicReport]]:
    """Removes the grid pattern from a 2-D image.

    image is a 2-D numpy array (rows, columns) of uint8, uint16, int16 or
    int32, 4 .. 3999 pixels in each direction, in any memory order (C,
    Fortran, a strided view). It is never modified. Returns a new C-ordered
    array of the same dtype and shape, values clamped to the dtype's range
    (as the tool saturates to its file's), and the Report. When every call
    has nothing to do the output equals the input and report.filtered is
    False. See the module documentation for code, levels, lines and method.

    With method="harmonic" (uint8, uint16 or int16, up to 8192 pixels each
    way) the report is a HarmonicReport; without a grid found the output
    equals the input.

    Raises TypeError or ValueError for bad arguments (dims, dtype, size,
    options, a refused line list) and QuellmarkError when a library call
    fails.
    """
    method = _method(method)
    work = _native(image)
    if method == "harmonic":
        _no_sequence_options(code, levels, lines)
        out, record = _quellmark.filter_harmonic(work)
        report: Union[Report, HarmonicReport] = _harmonic_report(record)
    else:
        codes = _codes(code, levels)
        text = _lines_text(lines)
        out, run = _quellmark.filter(work, codes, int(levels), text)
        report = _report(run, method)
        _check_run(report)
    if out.dtype != image.dtype:
        out = out.astype(image.dtype)
    return out, report


def detect(image: np.ndarray, *, code: Code = 411, levels: int = 0,
           method: str = "sequence") -> Union[Grid, HarmonicGrid, None]:
    """The grid filter() would notch with these options, or None.

    Runs the detection the first call asking for the notch runs (by default
    the high-band block voting on the image itself; it needs at least 768 x 768
    pixels), on the image that call would get, without filtering. Returns
    None when no code asks for the notch or no grid is found. Same arguments
    and errors as filter(); method="harmonic" returns the HarmonicGrid its
    finding gives, or None.
    """
    method = _method(method)
    if method == "harmonic":
        _no_sequence_options(code, levels, None)
        return _harmonic_grid(_quellmark.detect_harmonic(_native(image)))
    codes = _codes(code, levels)
    found = _quellmark.detect(_native(image), codes, int(levels))
    if found is None:
        return None
    return _grid(found, found["level"], (found["height"], found["width"]), found["method"])


def filter_file(src: Union[str, os.PathLike], dst: Union[str, os.PathLike], *, code: Code = 411,
                levels: int = 0, lines: Lines = None, method: str = "sequence",
                overwrite: bool = False, new_series: bool = False
                ) -> Union[Report, HarmonicReport]:
    """Filters an image file into dst, as ``quellmark filter src -o dst`` does.

    Grayscale 8/16-bit TIFF and PNG, and single-frame grayscale DICOM
    (uncompressed, deflated, JPEG, JPEG-LS, JPEG 2000 or RLE). dst gets the format its extension names
    (.tif, .png, .dcm, .raw), otherwise src's. DICOM output is a new derived
    instance of the source: new SOP Instance UID (and Series Instance UID
    with new_series), Image Type DERIVED, a Derivation Description naming
    the codes, every other attribute kept, uncompressed, values clamped to
    Bits Stored. Nothing is written when every call had nothing to do
    (report.output is then None), nor on any error; dst is written through a
    temporary file, never half.

    Raises FileNotFoundError (no src), FileExistsError (dst exists and not
    overwrite), ImageFileError (an OSError: unreadable, unsupported or
    unwritable file), ValueError / TypeError for bad arguments or an image
    the library cannot take, QuellmarkError when a library call fails.
    method="harmonic" writes only when it found a grid, the Derivation
    Description naming the method and the grid.
    """
    method = _method(method)
    if method == "harmonic":
        _no_sequence_options(code, levels, lines)
    else:
        codes = _codes(code, levels)
        text = _lines_text(lines)
    src, dst = os.fspath(src), os.fspath(dst)
    if not os.path.exists(src):
        raise FileNotFoundError(2, "no such file", src)
    if os.path.exists(dst) and os.path.samefile(src, dst):
        raise ValueError(f"{dst}: output is the input itself; the input is never overwritten")
    if not overwrite and os.path.lexists(dst):
        raise FileExistsError(17, "output exists; pass overwrite=True to replace it", dst)
    if method == "harmonic":
        record = _quellmark.filter_file_harmonic(src, dst, bool(overwrite), bool(new_series))
        return _harmonic_report(record, dst if record["written"] else None)
    run = _quellmark.filter_file(src, dst, codes, int(levels), text, bool(overwrite),
                                 bool(new_series))
    report = _report(run, method, dst if run["written"] else None)
    _check_run(report)
    return report


def filter_dataset(dataset: Any, *, code: Code = 411, levels: int = 0, lines: Lines = None,
                   method: str = "sequence", new_series: bool = False
                   ) -> Tuple[Any, Union[Report, HarmonicReport]]:
    """Filters a pydicom Dataset's pixels; returns the derived Dataset.

    The dataset goes through the same DICOM reader and writer as
    filter_file() (so any transfer syntax it reads, JPEG 2000 included,
    whether or not pydicom could decode it), and the result is the derived
    instance the tool writes, read back with pydicom. The given dataset is
    left as it is. When every call had nothing to do (or the harmonic
    method found no grid) the result is None.
    """
    import pydicom

    if not isinstance(dataset, pydicom.Dataset):
        raise TypeError(f"dataset must be a pydicom Dataset, not {type(dataset).__name__}")
    with tempfile.TemporaryDirectory(prefix="quellmark-") as folder:
        src = os.path.join(folder, "in.dcm")
        dst = os.path.join(folder, "out.dcm")
        ds = copy.deepcopy(dataset)
        if not hasattr(ds, "file_meta") or "TransferSyntaxUID" not in ds.file_meta:
            raise ValueError("the dataset has no file meta Transfer Syntax UID; "
                             "set dataset.file_meta.TransferSyntaxUID")
        pydicom.dcmwrite(src, ds, write_like_original=False)
        report = filter_file(src, dst, code=code, levels=levels, lines=lines, method=method,
                             new_series=new_series)
        # dcmread reads every value at once, so the file may go with the folder.
        result = pydicom.dcmread(dst) if report.output is not None else None
    return result, dataclasses.replace(report, output=None)


def read_image(path: Union[str, os.PathLike]) -> Tuple[np.ndarray, dict]:
    """Reads an image file with the tool's readers: the stored pixels as a
    2-D array (uint8 or uint16; int16 for signed DICOM) and a dict of what
    the file says (format, bit_depth; for DICOM also bits_stored, signed,
    monochrome1, modality, transfer_syntax). Nothing is windowed or
    inverted. Raises FileNotFoundError or ImageFileError."""
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError(2, "no such file", path)
    return _quellmark.read_image(path)

"""Anti-scatter grid suppression for digital radiography, from Python.

quellmark finds the periodic line pattern an anti-scatter grid leaves in a
detector image and removes it. Two methods run the very code the
``quellmark`` tool runs:

    >>> import numpy as np, quellmark
    >>> out, report = quellmark.filter(image)            # the grid method
    >>> report.grid.period, report.grid.orientation
    (2.5..., 'vertical')
    >>> out, report = quellmark.filter(image, code=411)  # the sequence
    >>> quellmark.filter_file("in.dcm", "out.dcm")        # TIFF, PNG, DICOM

method
    ``"harmonic"`` (the default), the grid method: finds the grid by its
    whole harmonic series and divides it out; it takes no code or levels,
    images of 32 .. 8192 pixels each way, and reports a HarmonicReport (its
    grid a HarmonicGrid). uint8, uint16, int16, int32, float32 and float64
    images are filtered in their own type, floats in floating point without
    rounding; uint32 and int64 ones as int32, whose range they must fit.
    ``"sequence"``: the library's filtering sequence (FilterBegin, a
    Quellmark call per level, FilterEnd) with the options below, on int32
    pixels: float images are rounded (half away from zero) and clamped to
    the int32 range, int64 and uint32 images must hold int32 values.
    Giving code or levels without a method selects the sequence; giving
    them with the grid method is a ValueError saying so. A line list goes
    with either method.

Options of the sequence (keyword-only), as the tool's:

code
    The filtering code, three digits HTU: U = weak-bin attenuation keeping
    U x 5 % of the bins unchanged (0: none); T > 0 = remove the grid peak (the
    first such call seeks the grid: T = 3 at level 0 looks at periods of 4..8
    px, T = 2 at level 1 uses the central window, otherwise periods below 4
    px); H = the attenuation's floor gain in twentieths (0 means 4). 411 =
    floor 0.2, notch, keep 5 % (the default); 1 = attenuation only; a
    negative code asks for nothing. One int for every level, or a sequence
    of one per level.
levels
    Pyramid levels, as the tool's ``--levels``: 1 (the default) filters the
    image itself, one library call. N > 1 builds a Laplacian pyramid and
    filters its N detail bands, finest first; ``code`` may then hold N
    codes.
lines
    The detector's defective-line list, as the list text (first line the
    count, then ``x1,x2,y1,y2`` per line) or a sequence of ``(x1, x2, y1,
    y2)`` tuples. A defective column c over rows y1..y2-1 is ``(c, c, y1,
    y2)``, a defective row r over columns x1..x2-1 ``(x1, x2, r, r)``. The
    lines are pre-filled and repaired only when a fine grid (period 2..3 px)
    runs along them. None, an empty text or an empty sequence: no list.

Threads: the sequence's state is process-wide, so sequence runs from
several threads go one after the other (one lock around each whole run);
grid-method runs go beside one another and beside a sequence. Reading and
writing files stays outside these locks, so a file that blocks holds up only
its own caller. The GIL is released throughout.
"""

from __future__ import annotations

import copy
import dataclasses
import json as _json
import numbers
import os
import tempfile
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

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
    "__version__",
]

#: The project's version, as the compiled module was built with it.
__version__: str = _quellmark.__version__

#: The filtering methods, the default first (the host's names).
METHODS: Tuple[str, ...] = tuple(_quellmark.METHODS)

Lines = Union[None, str, Sequence[Tuple[int, int, int, int]]]
Code = Union[int, Sequence[int]]
AnyReport = Union["Report", "HarmonicReport"]

_INT_MAX = 2**31 - 1
# pydicom writes nested sequences recursively; deeper than this it would
# exhaust Python's stack. The DICOM reader takes less still.
_MAX_SEQUENCE_DEPTH = 64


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
        The detection that found it, in the host's words ("method 1
        (high-band voting)", ...), or None for a peak carried over from an
        earlier call (rescaled for the halved image).
    corrected_lines
        "columns" or "rows" when this is a fine grid (2 < period < 3 px
        along an axis), whose listed defective lines of that direction are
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
    "NO_SEQUENCE", "NO_PADDED_SIZE", "NO_MEMORY", "BUSY"). notch says what
    the call did about the grid: "detected", "no peak found", "rescaled",
    "dropped (...)" or "none" (not asked for); grid is the peak the notch
    used, if any; notch_applied says whether the pass ran with it, and
    width_factor is then the notch's width factor.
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
    json, json_text
        The run as ``quellmark filter --report-json`` writes it (each
        entry's "run"): as a dict, and as its exact text.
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
    json: Dict[str, Any]
    json_text: str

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
    """The grid the grid method found, as it appears on the lattice (a grid
    finer than two pixels at the period it aliases to): its fundamental's
    frequency (fx, fy) in cycles per pixel, period in pixels, orientation
    ("vertical" or "horizontal"), the lines' tilt from the image axis, the
    gain's modulation (max - min) / (max + min), how far its strongest line
    stands above its neighbourhood, and every line found."""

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
    """What the grid method did: the grid it found (None: the image is left
    as it was and filtered is False), the account as ``quellmark filter
    --method harmonic`` prints it, and its JSON (a dict, and its exact
    text). output as for Report. even_odd_pattern: no grid, as the strongest
    pattern was an exact 2 px even / odd gain (a detector's readout
    pattern), left alone."""

    method: str
    grid: Optional[HarmonicGrid]
    filtered: bool
    output: Optional[str]
    seconds: float
    text: str
    json: Dict[str, Any]
    json_text: str
    even_odd_pattern: bool = False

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


def _grid(peak: Optional[Dict[str, Any]], level: int, size: Tuple[int, int],
          method: Optional[str]) -> Optional[Grid]:
    if peak is None:
        return None
    return Grid(peak=(peak["x"], peak["y"]), period=peak["period"],
                orientation=peak["orientation"], method=method,
                corrected_lines=peak.get("correctedLines"), level=level, size=size)


def _report(json_text: str, text: str, output: Optional[str] = None) -> Report:
    """The Report of the host's JSON record of a run."""
    run = _json.loads(json_text)
    calls = []
    for c in run["levels"]:
        size = (c["height"], c["width"])
        calls.append(CallReport(
            level=c["level"], size=size, code=c["code"], status=c["status"],
            status_name=_quellmark.status_name("quellmark", c["status"]),
            description=c["text"], notch=c["grid"],
            grid=_grid(c["peak"], c["level"], size,
                       c["methodName"] if c["grid"] == "detected" else None),
            notch_applied=c["notchApplied"], width_factor=c["widthFactor"],
            seconds=c["seconds"]))
    full = calls[0].size if calls else (0, 0)
    begin, end = run["begin"], run["end"]
    return Report(
        method="sequence", calls=tuple(calls),
        fine_grid=_grid(run["finePeak"], 0, full, "detail-layer voting"),
        begin_status=begin["status"],
        begin_status_name=_quellmark.status_name("begin", begin["status"]),
        begin_description=begin["text"], lines_prefilled=max(begin["status"], 0),
        end_status=end["status"], end_status_name=_quellmark.status_name("end", end["status"]),
        end_description=end["text"], lines_repaired=max(end["status"], 0),
        filtered=run["filtered"], output=output, text=text, json=run, json_text=json_text)


def _harmonic_grid(record: Dict[str, Any]) -> Optional[HarmonicGrid]:
    if not record["found"]:
        return None
    return HarmonicGrid(
        frequency=(record["fx"], record["fy"]), period=record["period"],
        orientation=record["orientation"], tilt_degrees=record["tiltDegrees"],
        modulation=record["modulation"], prominence_db=record["prominenceDb"],
        harmonics=tuple(HarmonicLine(order=h["order"], frequency=(h["fx"], h["fy"]),
                                     amplitude=h["amplitude"], level_db=h["levelDb"])
                        for h in record["harmonics"]))


def _harmonic_report(json_text: str, text: str, output: Optional[str] = None) -> HarmonicReport:
    """The HarmonicReport of the host's JSON record."""
    record = _json.loads(json_text)
    return HarmonicReport(method="harmonic", grid=_harmonic_grid(record),
                          filtered=record["filtered"], output=output,
                          seconds=record["seconds"], text=text, json=record,
                          json_text=json_text, even_odd_pattern=record["evenOddPattern"])


def _check_run(report: Report) -> None:
    """Raises for what the run says went wrong: a failed call, a refused list."""
    for call in report.calls:
        if call.status_name not in ("FILTERED", "NOTHING_TO_DO"):
            raise QuellmarkError(
                f"level {call.level} ({call.size[0]} x {call.size[1]}): {call.description} "
                f"({call.status_name}, status {call.status})",
                call.status, call.status_name, call.level, report)
    if report.begin_status_name == "LINES_REFUSED":
        # The host's words name the refusal themselves.
        raise ValueError(report.begin_description)


def _codes(code: Optional[Code]) -> List[int]:
    """The codes as given (none: []), type-checked; the host judges values."""
    if code is None:
        return []
    codes = [code] if isinstance(code, numbers.Integral) else code
    if isinstance(codes, (str, bytes)) or not isinstance(codes, Sequence):
        raise TypeError(f"code must be an int or a sequence of ints, not {type(code).__name__}")
    if len(codes) == 0:
        raise ValueError("code: 0 codes given; give one code, or one per level")
    out = []
    for c in codes:
        if isinstance(c, bool) or not isinstance(c, numbers.Integral):
            raise TypeError(f"code must be an int, not {type(c).__name__}")
        # Beyond 64 bits the value cannot even be handed on.
        if not -2**63 <= c < 2**63:
            raise ValueError(f"code {c} lies outside the library's int range")
        out.append(int(c))
    return out


def _levels(levels: Optional[int]) -> Optional[int]:
    if levels is None:
        return None
    if isinstance(levels, bool) or not isinstance(levels, numbers.Integral):
        raise TypeError(f"levels must be an int, not {type(levels).__name__}")
    return int(max(min(levels, 2**62), -2**62))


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
    # The library itself refuses a count it does not take.
    return f"{len(rows)}\n" + "\n".join(rows) + "\n"


def _method(method: Optional[str]) -> str:
    """The method's name as given ("" for none); the host's method entry
    decides from it and the options which runs."""
    if method is None:
        return ""
    if not isinstance(method, str):
        raise TypeError(f"method must be a str, not {type(method).__name__}")
    return method


def _native(image: Any) -> np.ndarray:
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image must be a numpy.ndarray, not {type(image).__name__}")
    if image.dtype.kind in "uif" and not image.dtype.isnative:
        return image.astype(image.dtype.newbyteorder("="))
    if not image.flags.aligned:
        return image.copy()
    return image


def filter(image: np.ndarray, *, code: Optional[Code] = None, levels: Optional[int] = None,
           lines: Lines = None, method: Optional[str] = None) -> Tuple[np.ndarray, AnyReport]:
    """Removes the grid pattern from a 2-D image.

    image is a 2-D numpy array (rows, columns) of uint8, uint16, int16,
    int32, uint32, int64, float32 or float64, at least 4 pixels in each
    direction, in any memory order (C, Fortran, a strided view). It is never
    modified. Returns a new C-ordered array of the same dtype and shape and
    the report.

    The grid method (the default; up to 8192 pixels each way) returns a
    HarmonicReport; without a grid found the output equals the input and
    report.nothing_to_do is True. The sequence (method="sequence", or any of
    code, levels, lines given; up to 3999 pixels each way) returns a Report:
    float images are rounded and clamped to int32 for the library, results
    are clamped to an integer dtype's range (as the tool saturates to its
    file's); when every call has nothing to do the output equals the input
    (for a float input, the rounded input). See the module documentation
    for the options.

    Raises TypeError or ValueError for bad arguments (dims, dtype, size,
    values an int32 cannot hold, options, a refused line list) and
    QuellmarkError when a library call fails.
    """
    chosen, out, json_text, text = _quellmark.filter(
        _native(image), _method(method), _codes(code), _levels(levels), _lines_text(lines))
    report: AnyReport
    if chosen == "harmonic":
        report = _harmonic_report(json_text, text)
    else:
        report = _report(json_text, text)
        _check_run(report)
    if out.dtype != image.dtype:  # a non-native byte order given
        out = out.astype(image.dtype)
    return out, report


def detect(image: np.ndarray, *, code: Optional[Code] = None, levels: Optional[int] = None,
           method: Optional[str] = None) -> Union[Grid, HarmonicGrid, None]:
    """The grid filter() would remove with these options, or None.

    The grid method's finding (the default), or with the sequence the
    detection its first call asking for the notch runs (by default the
    high-band block voting on the image itself; it needs at least 768 x 768
    pixels), on the image that call would get, without filtering. Returns
    None when no code asks for the notch or no grid is found. Same arguments
    and errors as filter().
    """
    chosen, found_text = _quellmark.detect(_native(image), _method(method), _codes(code),
                                           _levels(levels))
    if chosen == "harmonic":
        return _harmonic_grid(_json.loads(found_text))
    if found_text is None:
        return None
    found = _json.loads(found_text)
    return Grid(peak=(found["x"], found["y"]), period=found["period"],
                orientation=found["orientation"], method=found["methodName"],
                corrected_lines=found["correctedLines"], level=found["level"],
                size=(found["height"], found["width"]))


def filter_file(src: Union[str, os.PathLike], dst: Union[str, os.PathLike], *,
                code: Optional[Code] = None, levels: Optional[int] = None, lines: Lines = None,
                method: Optional[str] = None, overwrite: bool = False,
                new_series: bool = False) -> AnyReport:
    """Filters an image file into dst, as ``quellmark filter src -o dst`` does.

    Grayscale 8/16-bit TIFF and PNG, and single-frame grayscale DICOM
    (uncompressed, deflated, JPEG, JPEG-LS, JPEG 2000 or RLE). dst gets the
    format its extension names (.tif, .png, .dcm, .raw), otherwise src's.
    DICOM output is a new derived instance of the source: new SOP Instance
    UID (and Series Instance UID with new_series), Image Type DERIVED, a
    Derivation Description naming the method (and the codes), every other
    attribute kept, uncompressed, values clamped to Bits Stored. Nothing is
    written when there was nothing to do (no grid found, or every call had
    nothing to do: report.output is then None), nor on any error; dst is
    written through a temporary file, never half. Methods and options as
    for filter().

    Raises FileNotFoundError (no src), FileExistsError (dst exists and not
    overwrite), ImageFileError (an OSError: unreadable, unsupported or
    unwritable file), ValueError / TypeError for bad arguments or an image
    the method cannot take, QuellmarkError when a library call fails.
    """
    name, codes, count, text = _method(method), _codes(code), _levels(levels), _lines_text(lines)
    src, dst = os.fspath(src), os.fspath(dst)
    if not os.path.exists(src):
        raise FileNotFoundError(2, "no such file", src)
    if os.path.exists(dst) and os.path.samefile(src, dst):
        raise ValueError(f"{dst}: output is the input itself; the input is never overwritten")
    if not overwrite and os.path.lexists(dst):
        raise FileExistsError(17, "output exists; pass overwrite=True to replace it", dst)
    chosen, json_text, account, written = _quellmark.filter_file(
        src, dst, name, codes, count, text, bool(overwrite), bool(new_series))
    if chosen == "harmonic":
        return _harmonic_report(json_text, account, dst if written else None)
    report = _report(json_text, account, dst if written else None)
    _check_run(report)
    return report


def _sequence_depth(dataset: Any) -> int:
    """How deep the dataset's sequences nest, walked without recursion."""
    import pydicom

    deepest, stack = 0, [(dataset, 0)]
    while stack:
        ds, depth = stack.pop()
        deepest = max(deepest, depth)
        if depth > _MAX_SEQUENCE_DEPTH:
            break
        for element in ds.values():
            if getattr(element, "VR", None) == "SQ" and isinstance(element.value, pydicom.Sequence):
                stack.extend((item, depth + 1) for item in element.value)
    return deepest


def filter_dataset(dataset: Any, *, code: Optional[Code] = None, levels: Optional[int] = None,
                   lines: Lines = None, method: Optional[str] = None,
                   new_series: bool = False) -> Tuple[Any, AnyReport]:
    """Filters a pydicom Dataset's pixels; returns the derived Dataset.

    The dataset goes through the same DICOM reader and writer as
    filter_file() (so any transfer syntax it reads, JPEG 2000 included,
    whether or not pydicom could decode it), and the result is the derived
    instance the tool writes, read back with pydicom. The given dataset is
    left as it is. When there was nothing to do the result is None.

    Raises TypeError for anything but a Dataset, ValueError for a dataset
    that cannot be written as a file (no file_meta with a Transfer Syntax
    UID, sequences nested deeper than 64) and otherwise as filter_file().
    """
    import pydicom

    if not isinstance(dataset, pydicom.Dataset):
        raise TypeError(f"dataset must be a pydicom Dataset, not {type(dataset).__name__}")
    meta = getattr(dataset, "file_meta", None)
    if meta is None or "TransferSyntaxUID" not in meta:
        raise ValueError("the dataset has no file meta Transfer Syntax UID; "
                         "set dataset.file_meta.TransferSyntaxUID")
    if _sequence_depth(dataset) > _MAX_SEQUENCE_DEPTH:
        raise ValueError(f"the dataset's sequences nest deeper than {_MAX_SEQUENCE_DEPTH} levels")
    with tempfile.TemporaryDirectory(prefix="quellmark-") as folder:
        src = os.path.join(folder, "in.dcm")
        dst = os.path.join(folder, "out.dcm")
        pydicom.dcmwrite(src, copy.deepcopy(dataset), write_like_original=False)
        report = filter_file(src, dst, code=code, levels=levels, lines=lines, method=method,
                             new_series=new_series)
        # dcmread reads every value at once, so the file may go with the folder.
        result = pydicom.dcmread(dst) if report.output is not None else None
    return result, dataclasses.replace(report, output=None)


def read_image(path: Union[str, os.PathLike]) -> Tuple[np.ndarray, Dict[str, Any]]:
    """Reads an image file with the tool's readers: the stored pixels as a
    2-D array (uint8 or uint16; int16 for signed DICOM) and a dict of what
    the file says (format, bit_depth; for DICOM also bits_stored, signed,
    monochrome1, modality, transfer_syntax). Nothing is windowed or
    inverted. Raises FileNotFoundError or ImageFileError."""
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError(2, "no such file", path)
    pixels, info = _quellmark.read_image(path)
    return pixels, info

"""Threads calling filter (and detect) at once get what serial calls get:
the library's process-wide sequence state is never shared between two runs."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quellmark
from conftest import grid_image, same_harmonic_grid

# Different grids and options, so that one run's state leaking into another
# shows as different pixels or a different report.
JOBS = [
    (dict(dtype=np.uint16, period=2.5, vertical=True, side=768, seed=11), dict(method="sequence")),
    (dict(dtype=np.uint16, period=3.4, vertical=False, side=800, seed=12), dict(levels=2, code=[411, 401])),
    (dict(dtype=np.int32, period=5.0, vertical=True, side=768, seed=13), dict(code=431)),
    (dict(dtype=np.uint8, period=2.5, vertical=False, side=768, seed=14),
     dict(lines=[(5, 700, 300, 300)])),
    (dict(dtype=np.int16, period=3.0, vertical=True, side=768, seed=15), dict(method="harmonic")),
]
ROUNDS = 3


def run(job):
    image_options, filter_options = job
    image = grid_image(**image_options)
    out, report = quellmark.filter(image, **filter_options)
    grid = quellmark.detect(image, **{k: v for k, v in filter_options.items() if k != "lines"})
    if report.method == "harmonic":
        return out, report.grid, None, grid
    return out, [(c.status, c.notch, c.grid) for c in report.calls], report.end_status, grid


def test_concurrent_calls_match_serial_ones():
    serial = [run(job) for job in JOBS]
    start = threading.Barrier(len(JOBS) * ROUNDS)

    def concurrent(index):
        start.wait()
        return index % len(JOBS), run(JOBS[index % len(JOBS)])

    with ThreadPoolExecutor(max_workers=len(JOBS) * ROUNDS) as pool:
        results = list(pool.map(concurrent, range(len(JOBS) * ROUNDS)))
    for index, (out, calls, end, grid) in results:
        want_out, want_calls, want_end, want_grid = serial[index]
        assert np.array_equal(out, want_out), f"job {index}"
        if JOBS[index][1].get("method") == "harmonic":
            assert same_harmonic_grid(calls, want_calls) and same_harmonic_grid(grid, want_grid), f"job {index}"
        else:
            assert (calls, end, grid) == (want_calls, want_end, want_grid), f"job {index}"
    # Every job finds its own grid, so a mix-up could not go unseen.
    grids = [s[3] for s in serial]
    assert None not in grids and len({(g.period, g.orientation) for g in grids}) == len(JOBS)


def test_blocked_file_holds_up_only_its_caller(tmp_path):
    """A FIFO without a writer blocks its reader, not the package: filter()
    on an array in another thread still runs."""
    import os

    fifo = tmp_path / "fifo.png"
    os.mkfifo(fifo)
    with ThreadPoolExecutor(max_workers=2) as pool:
        for call in (lambda: quellmark.read_image(fifo),
                     lambda: quellmark.filter_file(fifo, tmp_path / "out.png", code=411)):
            blocked = pool.submit(call)
            image = grid_image(np.uint16, side=768)
            out, report = pool.submit(quellmark.filter, image, code=411).result(timeout=60)
            assert report.filtered and not blocked.done()
            # Writers that close at once, for each time the reader opens it:
            # it sees an empty file.
            deadline = time.monotonic() + 60
            while not blocked.done() and time.monotonic() < deadline:
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:  # no reader at this moment
                    time.sleep(0.01)
            with pytest.raises(quellmark.ImageFileError):
                blocked.result(timeout=60)

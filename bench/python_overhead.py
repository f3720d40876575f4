#!/usr/bin/python3
"""What quellmark.filter adds around the library's calls, at 3999 x 3999.

The library's own time is what the run's record says: its three calls
(FilterBegin, Quellmark, FilterEnd) for the sequence, the grid method's run
for the grid method; the rest of the wall time of quellmark.filter is the
package's: argument checks, the copies into and out of the library's
pixels, reading the record. Medians of the runs after a warm-up; the
machine should be otherwise idle. Run with the package importable, e.g.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_overhead.py
"""

import argparse
import json
import statistics
import time

import numpy as np

import quellmark


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=3999)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    columns = np.arange(args.side)
    strips = (np.mod(columns + 0.3, 2.5) < 1.0)[None, :]
    base = 20000.0 * (1.0 - 0.1 * strips) + rng.normal(0.0, 200.0, (args.side, args.side))
    for method, options in (("harmonic", {"method": "harmonic"}), ("sequence", {"code": 411})):
        for dtype in (np.uint16, np.float32):
            image = base.astype(dtype)
            walls, library = [], []
            for run in range(args.runs + 1):
                start = time.perf_counter()
                try:
                    _, report = quellmark.filter(image, **options)
                except (TypeError, ValueError) as refused:  # a build without this dtype or method
                    print(f"{method} {np.dtype(dtype).name}: {refused}")
                    break
                wall = time.perf_counter() - start
                if report.method != method:
                    print(f"{method}: this build ran {report.method}")
                    break
                # A dict; the text itself in builds before it became one.
                record = report.json if isinstance(report.json, dict) else json.loads(report.json)
                if method == "harmonic":
                    calls = record["seconds"]
                else:
                    calls = (record["begin"]["seconds"] + record["end"]["seconds"]
                             + sum(level["seconds"] for level in record["levels"]))
                if run:  # the first run warms the caches
                    walls.append(wall)
                    library.append(calls)
            if not walls:
                continue
            wall, calls = statistics.median(walls), statistics.median(library)
            print(f"{method:8s} {np.dtype(dtype).name:8s} {args.side} x {args.side}: filter "
                  f"{wall * 1e3:7.1f} ms, library {calls * 1e3:7.1f} ms, "
                  f"overhead {(wall - calls) * 1e3:6.1f} ms ({(wall / calls - 1) * 100:5.1f} %)")


if __name__ == "__main__":
    main()

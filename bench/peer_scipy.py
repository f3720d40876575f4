#!/usr/bin/env python3
"""A peer for the benchmark: the notch-only filtering pass (code 10) written
with numpy and scipy.fft on all cores.

Pipeline per call, in single precision like the library: pad the image to
the same frame lengths by edge repetition, modulate by (-1)^(r + c), rfft2,
multiply a Gaussian notch box (method 1 width, the synthetic grid's peak)
into the half spectrum, irfft2, demodulate, truncate to int32 and write the
image area back. Times are wall-clock medians per size.

With --bench-json (the JSON output of quellmark_bench) it also prints each
size's ratio of this peer's time to the library's code 10 call.
"""
import argparse
import json
import os
import re
import statistics
import time

import numpy as np
import scipy.fft

SIDES = (768, 1024, 1536, 2048, 3999)
PEAK_X, PEAK_Y, WIDTH_FACTOR = 0.2, 1.0, 0.15


def smooth13(m):
    for p in (2, 3, 5, 7, 11, 13):
        while m % p == 0:
            m //= p
    return m == 1


def padded_length(n):
    """The library's frame length for an image length n (up to 3999)."""
    if n <= 128:
        return 128
    if n <= 256:
        return 256
    m = n
    while not smooth13(m) or m == 2475:
        m += 1
    return m


def radiograph(side):
    """A synthetic radiograph like the benchmark's (noise differs)."""
    r, c = np.mgrid[0:side, 0:side].astype(np.float64)
    spread = 0.35 * side
    v = 12000 + 24000 * np.exp(-((c - 0.5 * side) ** 2 + (r - 0.45 * side) ** 2)
                               / (2 * spread * spread))
    v += 2500 * np.sin(2 * np.pi * c / (side / 3)) * np.cos(2 * np.pi * r / (side / 4))
    v += 300 * np.cos(2 * np.pi * 0.4 * c)
    v += np.random.default_rng(1).integers(-100, 101, size=v.shape)
    return np.clip(np.floor(v + 0.5), 0, 65535).astype(np.int32)


def modulate(a):
    a[0::2, 1::2] *= -1
    a[1::2, 0::2] *= -1


def notch(half, x, y, f):
    rows, cols = half.shape
    sigma = int(np.float32(cols) * np.float32(f))
    cc, rc = int(cols * x), int((rows // 2) * y)
    c0, c1 = max(cc - 2 * sigma, 0), min(cc + 2 * sigma, cols - 1)
    r0, r1 = max(rc - 2 * sigma, 0), min(rc + 2 * sigma, rows - 1)
    dc = np.arange(c0, c1 + 1) - cc
    dr = np.arange(r0, r1 + 1) - rc
    t = (dr[:, None] ** 2 + dc[None, :] ** 2).astype(np.float32)
    window = np.float32(1) - np.exp(np.float32(-0.5) * t / np.float32(sigma * sigma))
    half[r0:r1 + 1, c0:c1 + 1] *= window


def filter_pass(image, workers):
    h, w = image.shape
    hp, wp = padded_length(h), padded_length(w)
    frame = np.pad(image.astype(np.float32), ((0, hp - h), (0, wp - w)), mode="edge")
    modulate(frame)
    half = scipy.fft.rfft2(frame, workers=workers)
    notch(half, PEAK_X, PEAK_Y, WIDTH_FACTOR)
    out = scipy.fft.irfft2(half, s=(hp, wp), workers=workers)[:h, :w]
    modulate(out)
    image[:, :] = out.astype(np.int32)  # truncates toward zero


def time_side(side, workers, repeats):
    source = radiograph(side)
    filter_pass(source.copy(), workers)  # warm-up
    times = []
    for _ in range(repeats):
        image = source.copy()
        t0 = time.perf_counter()
        filter_pass(image, workers)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def library_times(path):
    """Code 10 times (ms) per side from quellmark_bench's JSON: the bare pass
    on the most threads measured (the same work as this peer), else the
    public call where it filtered (status 1; it also seeks the grid)."""
    with open(path) as f:
        data = json.load(f)
    found = {}
    pass_threads = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("time_unit") != "ms":
            continue
        # "Pass/10/1024x1024/t15/min_time:0.500/manual_time" and the like
        name = b.get("run_name", b.get("name", "")) + "/"
        m = re.match(r"Pass/10/(\d+)x\1/t(\d+)/", name)
        if m:
            side, threads = int(m.group(1)), int(m.group(2))
            if threads >= pass_threads.get(side, 0):
                pass_threads[side] = threads
                found[(side, "Pass")] = b["real_time"]
            continue
        m = re.match(r"Quellmark/10/(\d+)/", name)
        if m and b.get("status", 0) == 1:
            found[(int(m.group(1)), "Quellmark")] = b["real_time"]
    return {side: found.get((side, "Pass"), found.get((side, "Quellmark")))
            for side in {s for s, _ in found}}, found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench-json", help="quellmark_bench --benchmark_out file")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--sides", type=int, nargs="*", default=list(SIDES))
    args = parser.parse_args()
    workers = os.cpu_count() or 1
    ours, raw = library_times(args.bench_json) if args.bench_json else ({}, {})

    print(f"scipy {scipy.__version__} peer, code 10 pipeline, {workers} workers")
    print(f"{'size':>11} {'scipy ms':>9} {'ours ms':>8} {'scipy/ours':>10}  ours from")
    for side in args.sides:
        peer = time_side(side, workers, args.repeats) * 1000
        mine = ours.get(side)
        ratio = f"{peer / mine:.2f}x" if mine else ""
        source = ""
        if mine:
            source = "Pass/10" if (side, "Pass") in raw else "Quellmark/10"
        print(f"{side:>5}x{side:<5} {peer:9.1f} {mine or 0:8.1f} {ratio:>10}  {source}")


if __name__ == "__main__":
    main()

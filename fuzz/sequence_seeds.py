#!/usr/bin/env python3
"""Writes the seed corpus of sequence_fuzz into fuzz/corpus/sequence_fuzz/.

Each seed is one input in the layout that sequence_fuzz.cpp documents: image
size selectors, pixel mode and parameters, line-text mode, then the calls.
The seeds are small, readable starting points (a host's typical sequence,
each argument check, extreme pixels, fine grids that reach line correction);
the fuzzer mutates from there. Re-run after changing the layout; crash inputs
found later are added to the corpus beside these, under their own names.
"""
import os
import struct
import sys

# Must match kSizes in sequence_fuzz.cpp.
SIZES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 16, 17, 31, 63, 64, 65, 100,
         127, 128, 129, 255, 256, 257, 273, 512, 513, 767, 768, 769, 1024,
         1025, 1536, 2465, 3999, 4000, 4001, -1, -4, 4096, 100000,
         -2**31, 2**31 - 1]
LEVELS = [0, 1, 2, 3, 4, -1, -2, 10, 11, 12, 31, 32, 1000000, -1000000,
          2**31 - 1, -2**31]
CODES = [0, 1, 5, 9, 10, 11, 12, 19, 20, 21, 22, 29, 30, 31, 35, 39, 40, 90,
         99, 100, 101, 110, 111, 199, 211, 311, 411, 419, 499, 999, 1000, 1234,
         2010, 2011, 9999, 10011, -1, -5, -10, -11, -411, -2**31, 2**31 - 1,
         2**31 - 4, -2**31 + 1]

BEGIN, QUELLMARK, END = 0, 1, 2
FULL, HALF, QUARTER, NULL = 0, 1, 2, 3
# Line list length choices (bits 5-7 of the op byte).
LEN_TEXT, LEN_ZERO, LEN_MINUS1, LEN_ONE, LEN_INTMAX, LEN_INTMIN = 0, 1, 2, 3, 4, 5

MODES = {"zero": 0, "const": 1, "intmin": 2, "intmax": 3, "checker": 4,
         "random32": 5, "random16": 6, "vgrid": 7, "hgrid": 8, "dgrid": 9,
         "noisy_grid": 10, "ramp": 11, "extremes": 12}


def size(n):
    if n in SIZES:
        return SIZES.index(n)
    assert 1 <= n <= 212, n
    return n + len(SIZES) - 1


def level(n):
    if n in LEVELS:
        return LEVELS.index(n)
    assert -8 <= n <= 231, n
    return n + len(LEVELS) + 8


def code(n):
    if n in CODES:
        return bytes([CODES.index(n)])
    return bytes([255]) + struct.pack("<i", n)


def op(kind, image=FULL, null_text=False, length=LEN_TEXT):
    return kind | (image << 2) | (int(null_text) << 4) | (length << 5)


def grid_period(p, zero_mean=False):
    """Parameter B for a grid of period p (2 .. 18 pixels)."""
    return int(round((p - 2.0) * 4096)) | (0x10000 if zero_mean else 0)


class Seed:
    def __init__(self, w, h, mode, a=0, b=0):
        self.data = bytearray([size(w), size(h), MODES[mode]])
        self.data += struct.pack("<ii", a, b)

    def text_null(self):
        self.data.append(0)
        return self

    def text_raw(self, s):
        raw = s.encode()
        assert len(raw) < 256
        self.data += bytes([1, len(raw)]) + raw
        return self

    def text_lines(self, mode, count, entries):
        """mode 2 columns, 3 rows, 4 mixed with CR LF; entries of 3 bytes."""
        self.data += bytes([mode, count])
        for e in entries:
            self.data += bytes(e)
        return self

    def begin(self, image=FULL, null_text=False, length=LEN_TEXT, w=None, h=None):
        self.data.append(op(BEGIN, image, null_text, length))
        if image == NULL:
            self.data += bytes([size(w), size(h)])
        return self

    def end(self, image=FULL, null_text=False, w=None, h=None):
        self.data.append(op(END, image, null_text))
        if image == NULL:
            self.data += bytes([size(w), size(h)])
        return self

    def quellmark(self, lvl, c, image=FULL, w=None, h=None):
        self.data.append(op(QUELLMARK, image))
        if image == NULL:
            self.data += bytes([size(w), size(h)])
        self.data += bytes([level(lvl)]) + code(c)
        return self


def seeds():
    # A host's typical sequence on a small image, and on pyramid levels.
    yield "typical_small", (Seed(64, 64, "random16", 7).text_raw("1\n10,10,0,64\n")
                            .begin().quellmark(0, 411).quellmark(1, 411, HALF).end())
    yield "pyramid_odd", (Seed(129, 63, "ramp", 3, 5).text_null()
                          .begin(length=LEN_ZERO).quellmark(0, 11)
                          .quellmark(1, 11, HALF).quellmark(2, 11, QUARTER).end())
    # Every argument check of Quellmark.
    yield "before_begin", Seed(8, 8, "const", 100).text_null().quellmark(0, 1).end()
    yield "null_image", (Seed(16, 16, "zero").text_null().begin(length=LEN_ZERO)
                         .quellmark(0, 411, NULL, 16, 16).quellmark(0, 1, NULL, 3, 3)
                         .end(NULL, w=16, h=16))
    for w, h in [(3, 64), (64, 3), (4, 4), (4000, 4), (4, 4000), (4001, 4),
                 (3999, 5), (5, 3999), (0, 0), (-1, 7), (2**31 - 1, 3), (-2**31, 9)]:
        yield f"size_{w}x{h}".replace("-", "m"), (Seed(w, h, "random16", w ^ h).text_null()
                                                 .begin(length=LEN_ZERO).quellmark(0, 1)
                                                 .quellmark(0, 10).end())
    # Codes and levels at their edges, after FilterEnd, and doubled calls.
    s = Seed(32, 31, "random32", 99).text_null().begin(length=LEN_MINUS1)
    for c in [0, -1, 9999, 2**31 - 1, -2**31, 1234, -5, 10]:
        s.quellmark(0, c)
    yield "codes", s
    s = Seed(40, 40, "random16", 5).text_null().begin(length=LEN_INTMIN)
    for lv, c in [(-1, 30), (11, 20), (2**31 - 1, 31), (-2**31, 31), (1, 20), (10, 21)]:
        s.quellmark(lv, c)
    yield "levels", s
    yield "after_end", (Seed(20, 20, "const", 7).text_null().begin(length=LEN_ZERO)
                        .end().end().quellmark(0, 1).begin(length=LEN_ZERO)
                        .begin(length=LEN_ZERO).quellmark(0, 11).quellmark(1, 11))
    # Extreme pixel content through the filtering pass.
    for mode in ["zero", "intmin", "intmax", "checker", "extremes", "const"]:
        yield f"pixels_{mode}", (Seed(17, 9, mode, -2**31 + 3).text_null().begin(length=LEN_ZERO)
                                 .quellmark(0, 9999).quellmark(0, 2**31 - 1).quellmark(1, 419))
    # Fine grids on images large enough for the voting, with line lists, so
    # that FilterBegin pre-fills and FilterEnd repairs.
    yield "vgrid_lines", (Seed(768, 768, "vgrid", 1500, grid_period(2.5))
                          .text_lines(2, 3, [(40, 0, 255), (128, 10, 200), (200, 0, 255)])
                          .begin().quellmark(0, 411).quellmark(1, 411, HALF).end())
    yield "hgrid_lines", (Seed(769, 768, "hgrid", 1500, grid_period(2.5))
                          .text_lines(3, 2, [(50, 0, 255), (120, 30, 220)])
                          .begin().end(NULL, w=769, h=768).end().end())
    yield "vgrid_mixed_text", (Seed(768, 770 - 1, "noisy_grid", 900, grid_period(2.6))
                               .text_lines(4, 4, [(41, 0, 255), (64, 3, 250), (99, 0, 255),
                                                  (180, 200, 10)])
                               .begin().begin().quellmark(0, 21).end(HALF).end())
    yield "grid_period4_method1", (Seed(768, 768, "vgrid", 2000, grid_period(4.0)).text_null()
                                   .begin(length=LEN_ZERO).quellmark(0, 10)
                                   .quellmark(1, 10, HALF).quellmark(2, 10, QUARTER))
    yield "grid_period6_method3", (Seed(768, 768, "hgrid", 2000, grid_period(6.0)).text_null()
                                   .begin(length=LEN_ZERO).quellmark(0, 30)
                                   .quellmark(-1, 30, HALF).quellmark(2, 31, QUARTER))
    yield "grid_period6_method2", (Seed(768, 768, "vgrid", 2000, grid_period(6.0, True)).text_null()
                                   .begin(length=LEN_ZERO).quellmark(1, 20))
    yield "central_window", (Seed(1536, 1536, "vgrid", 3000, grid_period(5.0, True)).text_null()
                             .begin(length=LEN_ZERO).quellmark(1, 20, HALF)
                             .quellmark(11, 20, QUARTER))
    # Findings, kept as they were found.
    # Method 3's notch width at level INT_MIN lies below the int range; its
    # conversion to int was undefined.
    yield "finding_notch_width_below_int_range", (
        Seed(768, 768, "hgrid", 2000, grid_period(6.0)).text_null()
        .begin(length=LEN_ZERO).quellmark(0, 30).quellmark(-2**31, 30, HALF))
    yield "bad_texts", (Seed(64, 64, "const", 1000)
                        .text_raw("201\n5,5,0,64\n").begin().begin(null_text=True)
                        .begin(length=LEN_INTMAX).end(null_text=True))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "sequence_fuzz")
    os.makedirs(out, exist_ok=True)
    for name, seed in seeds():
        with open(os.path.join(out, f"seed_{name}"), "wb") as f:
            f.write(bytes(seed.data))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Makes the DICOM files that once brought down a decoder under the reader.

Each family is made from a small valid phantom, encoded with DCMTK's command
line encoders (dcmcrle, dcmcjpls, dcmcjpeg) and then edited:

  rle_split_*        an RLE frame split over two or three fragments, the
                     64-byte segment table not inside the first one (empty,
                     4 to 10 bytes, or cut through the table)
  jpegls_lse_*       a JPEG-LS stream with a preset-parameters segment (LSE)
                     whose thresholds or reset value lie outside the limits
                     for the frame's MAXVAL, or a NEAR too large for it
  jpeg_*_as_*        progressive and spectral-selection JPEG labelled as the
                     baseline or extended transfer syntax
  deflate_*          deflated data sets that inflate to far more than the
                     image needs, pixel data or other attributes

    scripts/make-hostile-dicom.py OUT_DIR [--full-size] [--codestream-seeds DIR]

--full-size also writes deflate_amplified_512mib.dcm: about 535 KB that
inflate to just under 512 MiB (not kept in the tree; the small
deflate_pixel_data_64mib.dcm shows the same fault). --codestream-seeds also
writes the codestreams as inputs of fuzz/dicom_codestream_fuzz (its prefix
choosing syntax, format, size and fragment split). The kept files live in
host/imageio/tests/data/found/ and, as seeds, in fuzz/corpus/.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

EXPLICIT = "1.2.840.10008.1.2.1"
DEFLATED = "1.2.840.10008.1.2.1.99"
BASELINE = "1.2.840.10008.1.2.4.50"
EXTENDED = "1.2.840.10008.1.2.4.51"
WIDTH, HEIGHT = 64, 48


def element(group, elem, vr, value):
    if isinstance(value, str):
        value = value.encode()
        if len(value) % 2:
            value += b"\0" if vr == b"UI" else b" "
    head = struct.pack("<HH", group, elem) + vr
    if vr in (b"OB", b"OW", b"SQ", b"UN", b"UT"):
        return head + b"\0\0" + struct.pack("<I", len(value)) + value
    return head + struct.pack("<H", len(value)) + value


def us(elem, v):
    return element(0x0028, elem, b"US", struct.pack("<H", v))


def pixels(bits):
    """Flat bands (JPEG-LS codes them in run mode) beside a ramp with vertical
    grid lines every 3 columns."""
    top = (1 << bits) - 1
    out = []
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if x < WIDTH // 2:
                v = top // 3 if y < HEIGHT // 2 else top // 5
            else:
                v = (x * 37 + y * 53) % (top // 2 + 1) + (top // 4 if x % 3 == 0 else 0)
            out.append(min(v, top))
    return out


def data_set(bits_allocated, bits_stored, values, extra=b"", pixel_length=None, size=(WIDTH, HEIGHT)):
    fmt = "<%dH" % len(values) if bits_allocated == 16 else "%dB" % len(values)
    raw = struct.pack(fmt, *values)
    ds = (element(0x0008, 0x0016, b"UI", "1.2.840.10008.5.1.4.1.1.7") +
          element(0x0008, 0x0018, b"UI", "1.2.826.0.1.3680043.9.7433.1.1") +
          element(0x0008, 0x0060, b"CS", "OT") +
          element(0x0010, 0x0010, b"PN", "Phantom^Found") +
          element(0x0020, 0x000D, b"UI", "1.2.826.0.1.3680043.9.7433.1.2") +
          element(0x0020, 0x000E, b"UI", "1.2.826.0.1.3680043.9.7433.1.3") +
          us(0x0002, 1) + element(0x0028, 0x0004, b"CS", "MONOCHROME2") +
          us(0x0010, size[1]) + us(0x0011, size[0]) + us(0x0100, bits_allocated) +
          us(0x0101, bits_stored) + us(0x0102, bits_stored - 1) + us(0x0103, 0) + extra)
    if pixel_length is None:
        return ds + element(0x7FE0, 0x0010, b"OW" if bits_allocated == 16 else b"OB", raw)
    return ds + struct.pack("<HH", 0x7FE0, 0x0010) + b"OB\0\0" + struct.pack("<I", pixel_length)


def meta(ts):
    body = (element(0x0002, 0x0001, b"OB", b"\0\1") +
            element(0x0002, 0x0002, b"UI", "1.2.840.10008.5.1.4.1.1.7") +
            element(0x0002, 0x0003, b"UI", "1.2.826.0.1.3680043.9.7433.1.1") +
            element(0x0002, 0x0010, b"UI", ts) +
            element(0x0002, 0x0012, b"UI", "1.2.826.0.1.3680043.9.7433"))
    return (b"\0" * 128 + b"DICM" + element(0x0002, 0x0000, b"UL", struct.pack("<I", len(body))) +
            body)


def set_transfer_syntax(b, ts):
    """Replaces (0002,0010) and fixes the meta group length."""
    at = b.index(struct.pack("<HH", 0x0002, 0x0010) + b"UI", 132)
    old = struct.unpack_from("<H", b, at + 6)[0]
    new = element(0x0002, 0x0010, b"UI", ts)
    b = b[:at] + new + b[at + 8 + old:]
    gl = b.index(struct.pack("<HH", 0x0002, 0x0000) + b"UL", 132)
    length = struct.unpack_from("<I", b, gl + 8)[0] + len(new) - 8 - old
    return b[:gl + 8] + struct.pack("<I", length) + b[gl + 12:]


def noise(width, height, bits, seed):
    """Seeded noise: decoded under the wrong preset parameters, its scan
    drives the JPEG-LS decoder's run-mode statistics out of range."""
    rng = random.Random(seed)
    return [rng.randrange(1 << bits) for _ in range(width * height)]


def fragments(b):
    """(offset of the pixel data value, [fragment bytes], offset after the delimiter)."""
    at = b.rindex(struct.pack("<HH", 0x7FE0, 0x0010) + b"OB\0\0\xff\xff\xff\xff")
    pos = at + 12
    frags = []
    while True:
        group, elem, length = struct.unpack_from("<HHI", b, pos)
        pos += 8
        if (group, elem) == (0xFFFE, 0xE0DD):
            return at + 12, frags, pos
        frags.append(b[pos:pos + length])
        pos += length


def with_fragments(b, frags):
    """The file with its pixel data fragments (offset table first) replaced."""
    start, _, end = fragments(b)
    body = b"".join(struct.pack("<HHI", 0xFFFE, 0xE000, len(f)) + f for f in frags)
    return b[:start] + body + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0) + b[end:]


def encode(tool, options, source, work, name):
    out = os.path.join(work, name)
    subprocess.run([tool] + options + [source, out], check=True)
    return open(out, "rb").read()


def rle_splits(rle):
    """The RLE frame cut so that the segment table is not whole in the first fragment."""
    _, frags, _ = fragments(rle)
    table, frame = frags[0], frags[1]
    made = {}
    for first in (0, 4, 6, 8, 10, 32, 63):
        # Fragments hold an even number of bytes; an odd cut leaves the byte
        # over at the end of the first fragment's successor instead.
        cut = first + (first & 1)
        made["rle_split_first_%d.dcm" % cut] = [table, frame[:cut], frame[cut:]]
    made["rle_split_three_4_60.dcm"] = [table, frame[:4], frame[4:64], frame[64:]]
    made["rle_split_empty_then_8.dcm"] = [table, b"", frame[:8], frame[8:]]
    return {n: with_fragments(rle, f) for n, f in made.items()}


def lse(maxval, t1, t2, t3, reset):
    return b"\xff\xf8" + struct.pack(">HBHHHHH", 13, 1, maxval, t1, t2, t3, reset)


def jpegls_edits(noise8a, noise8b, noise12):
    """Preset parameters and NEAR values a JPEG-LS decoder has asserted on.
    The noise phantoms (seeds chosen so) make DCMTK's JPEG-LS decoder abort
    under each edit."""
    made = {}

    def with_stream(src, edit):
        _, frags, _ = fragments(src)
        stream = edit(frags[1])
        if len(stream) % 2:
            stream += b"\0"
        return with_fragments(src, [frags[0], stream])

    def insert_lse(segment):
        """segment before the scan, in place of the preset parameters the
        encoder wrote (DCMTK writes them for more than 8 bits)."""
        def edit(s):
            at = s.find(b"\xff\xf8")
            if at >= 0:
                s = s[:at] + s[at + 2 + struct.unpack_from(">H", s, at + 2)[0]:]
            return s[:s.index(b"\xff\xda")] + segment + s[s.index(b"\xff\xda"):]
        return edit

    def set_near(near):
        def edit(s):
            sos = s.index(b"\xff\xda")
            ns = s[sos + 4]
            at = sos + 5 + 2 * ns
            return s[:at] + bytes([near]) + s[at + 1:]
        return edit

    for maxval in (2, 9):
        made["jpegls_lse_maxval_%d.dcm" % maxval] = with_stream(
            noise8b, insert_lse(lse(maxval, 10, 17, 63, 32768)))
    made["jpegls_lse_reset_32768.dcm"] = with_stream(
        noise12, insert_lse(lse(255, 10, 17, 63, 32768)))
    made["jpegls_lse_t1_above_t2.dcm"] = with_stream(noise12, insert_lse(lse(0, 40, 17, 63, 64)))
    # T1 given, T2 and T3 left to their defaults, which lie below it.
    made["jpegls_lse_t1_above_default_t2.dcm"] = with_stream(noise8b, insert_lse(lse(0, 40, 0, 0, 0)))
    # Two preset sets, the second valid: the decoder under DCMTK goes by the
    # first (found by the mutation run).
    made["jpegls_lse_second_set.dcm"] = with_stream(
        noise8b, insert_lse(lse(9, 10, 17, 63, 32768) + lse(0, 2, 4, 0, 9)))
    made["jpegls_lse_mapping_table.dcm"] = with_stream(
        noise12, insert_lse(b"\xff\xf8\x00\x07\x02\x01\x01\xff\x00"))
    made["jpegls_near_255.dcm"] = with_stream(noise8a, set_near(255))
    made["jpegls_lse_maxval_255_near_255.dcm"] = with_stream(
        noise8a, lambda s: set_near(255)(insert_lse(lse(255, 0, 0, 0, 0))(s)))
    # Preset parameters within every limit, but not those the scan was coded
    # with: DCMTK's JPEG-LS decoder still asserts on the scan (found by the
    # mutation run); CharLS 2 refuses it.
    for name, src in (("a", noise8a), ("b", noise8b)):
        made["jpegls_lse_valid_not_the_coders_%s.dcm" % name] = with_stream(
            src, insert_lse(lse(0, 228, 233, 254, 5)))
    # The same parameters in a near-lossless scan: Debian's CharLS asserts.
    made["jpegls_near_127_own_presets.dcm"] = with_stream(
        noise8a, lambda s: set_near(127)(insert_lse(lse(0, 228, 233, 254, 5))(s)))
    # A near-lossless scan (NEAR 100) with one scan byte changed (the 194th
    # after the scan header, to 0x07): Debian's CharLS asserts in its Golomb
    # decoding, which the reader survives by decoding apart (found by the
    # read fuzzer).
    def set_scan_byte(offset, value):
        def edit(s):
            sos = s.index(b"\xff\xda")
            at = sos + 2 + struct.unpack_from(">H", s, sos + 2)[0] + offset
            return s[:at] + bytes([value]) + s[at + 1:]
        return edit
    made["jpegls_near_100_scan_mutated.dcm"] = with_stream(
        noise8a, lambda s: set_scan_byte(193, 7)(set_near(100)(s)))
    # Valid parameters, all within the limits: decoded like the plain stream.
    made["jpegls_lse_valid_defaults.dcm"] = with_stream(
        noise12, insert_lse(lse(4095, 18, 67, 276, 64)))
    return made


def deflated(ds):
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    return meta(DEFLATED) + z.compress(ds) + z.flush()


def deflated_stream(head, zeros):
    """head then `zeros` zero bytes, deflated without holding them all."""
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    parts = [meta(DEFLATED), z.compress(head)]
    chunk = b"\0" * (1 << 20)
    left = zeros
    while left > 0:
        parts.append(z.compress(chunk[:min(left, len(chunk))]))
        left -= len(chunk)
    parts.append(z.flush())
    return b"".join(parts)


def deflate_edits(full_size):
    values = pixels(12)
    made = {}
    made["deflate_valid.dcm"] = deflated(data_set(16, 12, values))
    # Pixel data of 64 MiB for an image that needs 6 KiB.
    made["deflate_pixel_data_64mib.dcm"] = deflated_stream(
        data_set(16, 12, values, pixel_length=64 << 20), 64 << 20)
    # 24 MiB of a private attribute before the pixels.
    private = struct.pack("<HH", 0x0029, 0x1010) + b"OB\0\0" + struct.pack("<I", 24 << 20)
    head = data_set(16, 12, values)
    at = head.index(struct.pack("<HH", 0x0028, 0x0002))
    made["deflate_private_24mib.dcm"] = (
        lambda z: meta(DEFLATED) + z.compress(head[:at] + private) +
        b"".join(z.compress(b"\0" * (1 << 20)) for _ in range(24)) + z.compress(head[at:]) +
        z.flush())(zlib.compressobj(9, zlib.DEFLATED, -15))
    if full_size:
        # 8192 x 8192 x 16 bits declared, pixel data just under 512 MiB.
        big = (element(0x0008, 0x0016, b"UI", "1.2.840.10008.5.1.4.1.1.7") +
               element(0x0008, 0x0018, b"UI", "1.2.826.0.1.3680043.9.7433.1.9") +
               us(0x0002, 1) + element(0x0028, 0x0004, b"CS", "MONOCHROME2") +
               us(0x0010, 8192) + us(0x0011, 8192) + us(0x0100, 16) + us(0x0101, 12) +
               us(0x0102, 11) + us(0x0103, 0))
        length = (512 << 20) - (64 << 10)
        made["deflate_amplified_512mib.dcm"] = deflated_stream(
            big + struct.pack("<HH", 0x7FE0, 0x0010) + b"OW\0\0" + struct.pack("<I", length),
            length)
    return made


def codestream_seeds(made, out):
    """Inputs of the codestream fuzzer: [syntax + 5 x split][format][columns - 1][rows - 1]
    then the frame's codestream (see fuzz/dicom_codestream_fuzz.cpp)."""
    os.makedirs(out, exist_ok=True)
    syntax = {"rle": 4, "jpegls": 2, "jpeg": 1}
    for name, data in sorted(made.items()):
        family = name.split("_")[0]
        if family not in syntax or name.startswith("rle_split"):
            continue
        found = fragments(data)
        stream = b"".join(found[1][1:])
        rows = struct.unpack_from("<H", data, data.index(struct.pack("<HH", 0x0028, 0x0010)) + 8)[0]
        columns = struct.unpack_from("<H", data, data.index(struct.pack("<HH", 0x0028, 0x0011)) + 8)[0]
        bits = struct.unpack_from("<H", data, data.index(struct.pack("<HH", 0x0028, 0x0100)) + 8)[0]
        fmt = 0 if bits == 8 else 1
        splits = (0, 1, 3, 5, 6, 33) if family == "rle" else (0,)
        for split in splits:
            prefix = bytes([syntax[family] + 5 * split, fmt, columns - 1, rows - 1])
            seed = "found_%s_split%d" % (name[:-4], split) if split else "found_" + name[:-4]
            with open(os.path.join(out, seed), "wb") as f:
                f.write(prefix + stream)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out")
    parser.add_argument("--full-size", action="store_true")
    parser.add_argument("--codestream-seeds")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    made = {}
    with tempfile.TemporaryDirectory() as work:
        plain16 = os.path.join(work, "plain16.dcm")
        plain8 = os.path.join(work, "plain8.dcm")
        open(plain16, "wb").write(meta(EXPLICIT) + data_set(16, 12, pixels(12)))
        open(plain8, "wb").write(meta(EXPLICIT) + data_set(8, 8, pixels(8)))
        made["plain16.dcm"] = open(plain16, "rb").read()
        made["plain8.dcm"] = open(plain8, "rb").read()

        rle = encode("dcmcrle", [], plain16, work, "rle.dcm")
        made["rle_whole.dcm"] = rle
        made.update(rle_splits(rle))

        made["jpegls_whole.dcm"] = encode("dcmcjpls", ["+el"], plain16, work, "ls.dcm")
        streams = []
        for name, (width, height, bits, seed) in (("noise8a", (64, 64, 8, 1)),
                                                   ("noise8b", (64, 64, 8, 11)),
                                                   ("noise12", (64, 48, 12, 7))):
            source = os.path.join(work, name + ".dcm")
            open(source, "wb").write(meta(EXPLICIT) + data_set(
                8 if bits == 8 else 16, bits, noise(width, height, bits, seed),
                size=(width, height)))
            streams.append(encode("dcmcjpls", ["+el"], source, work, name + "_ls.dcm"))
            made["jpegls_%s.dcm" % name] = streams[-1]
        made.update(jpegls_edits(*streams))

        for option, what in (("+ep", "progressive"), ("+es", "spectral")):
            stream = encode("dcmcjpeg", [option], plain8, work, what + ".dcm")
            for ts, label in ((BASELINE, "baseline"), (EXTENDED, "extended")):
                made["jpeg_%s_as_%s.dcm" % (what, label)] = set_transfer_syntax(stream, ts)
            # The same scans under a sequential frame header (SOF0).
            _, frags, _ = fragments(stream)
            sof0 = frags[1].replace(b"\xff\xc2", b"\xff\xc0", 1)
            made["jpeg_%s_scans_in_sof0.dcm" % what] = set_transfer_syntax(
                with_fragments(stream, [frags[0], sof0]), BASELINE)
        made.update(deflate_edits(args.full_size))
    if args.codestream_seeds:
        codestream_seeds(made, args.codestream_seeds)
    for name, data in sorted(made.items()):
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
        print("%-40s %9d bytes" % (name, len(data)))


if __name__ == "__main__":
    sys.exit(main())

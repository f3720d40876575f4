#!/usr/bin/env python3
"""Mutation run of the quellmark tool on DICOM files (not part of make test).

Makes N mutated copies of small seed files (bit flips, edited element lengths,
edited image attributes and transfer syntaxes, corrupted codestream headers and
data, truncations, inserted and deleted bytes; pixel data fragments split and
merged anew; JPEG-LS preset-parameter segments and NEAR values) and runs
`quellmark detect` and `quellmark filter` on each, best with a sanitizer build
of the tool, and again with a Release build under an address-space limit:

    cmake -S . -B build-asan -DQUELLMARK_SANITIZE=ON && cmake --build build-asan
    scripts/mutate-dicom.py --tool build-asan/cli/quellmark --count 20000
    scripts/mutate-dicom.py --tool build-release/cli/quellmark --count 20000 --address-space-mib 4096
    scripts/mutate-dicom.py --kinds split,lse --count 5000     # one family only
    scripts/mutate-dicom.py --check host/imageio/tests/data/found  # files as they are

Every run must end with an exit status (no signal), print no sanitizer report,
refuse in exactly one line, and leave no file behind but a successful output.
Prints the figures and exits 1 when any run broke a rule (the offending inputs
are kept in --keep).
"""
import argparse
import collections
import concurrent.futures
import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"UndefinedBehaviorSanitizer",
                   b"runtime error:")
INTERESTING_WORDS = (0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 24, 31, 32, 64, 255,
                     256, 4096, 8191, 8192, 8193, 32767, 32768, 65534, 65535)
INTERESTING_LENGTHS = (0, 1, 2, 3, 4, 7, 8, 0x7f, 0x100, 0x7fff, 0xfffe, 0xffff, 0x10000,
                       0x7fffffff, 0xfffffffe, 0xffffffff)
TRANSFER_SYNTAXES = (b"1.2.840.10008.1.2", b"1.2.840.10008.1.2.1", b"1.2.840.10008.1.2.2",
                     b"1.2.840.10008.1.2.1.99", b"1.2.840.10008.1.2.4.50",
                     b"1.2.840.10008.1.2.4.51", b"1.2.840.10008.1.2.4.57",
                     b"1.2.840.10008.1.2.4.70", b"1.2.840.10008.1.2.4.80",
                     b"1.2.840.10008.1.2.4.81", b"1.2.840.10008.1.2.4.90",
                     b"1.2.840.10008.1.2.4.91", b"1.2.840.10008.1.2.5", b"1.2.3")
PHOTOMETRICS = (b"MONOCHROME1 ", b"MONOCHROME2 ", b"RGB ", b"PALETTE COLOR ", b"YBR_FULL",
                b"", b"X")
LONG_VRS = {b"OB", b"OD", b"OF", b"OL", b"OV", b"OW", b"SQ", b"SV", b"UC", b"UN", b"UR",
            b"UT", b"UV"}


def elements(data):
    """Offsets of explicit-VR-looking elements: (offset, header size, length offset, length size)."""
    found = []
    for i in range(132, min(len(data), 16384) - 8):  # the attributes come first
        vr = bytes(data[i + 4:i + 6])
        if not (65 <= vr[0] <= 90 and 65 <= vr[1] <= 90) or data[i + 1] > 0x7f:
            continue
        group = data[i] | (data[i + 1] << 8)
        if group not in (0x0002, 0x0008, 0x0009, 0x0010, 0x0018, 0x0020, 0x0028, 0x0040,
                         0x2050, 0x7fe0):
            continue
        if vr in LONG_VRS:
            found.append((i, 12, i + 8, 4))
        else:
            found.append((i, 8, i + 6, 2))
    return found


def find_tag(data, group, element):
    return data.find(struct.pack("<HH", group, element), 132)


KINDS = ("flip", "flip", "length", "word", "word", "syntax", "photometric", "codestream",
         "codestream", "wipe", "truncate", "insert", "delete", "split", "lse")


def mutate(data, rng, kinds=KINDS):
    data = bytearray(data)
    if len(data) < 16:  # a file cut short already: grow it again
        return "insert", bytes(data) + bytes(rng.randrange(256) for _ in range(16))
    kind = rng.choice(kinds)
    if kind in ("split", "lse"):
        edited = split_fragments(data, rng) if kind == "split" else edit_lse(data, rng)
        if edited is not None:
            return kind, edited
        kind = "flip"  # not encapsulated, or no JPEG-LS stream: an ordinary mutation
    if kind == "flip":
        for _ in range(rng.randint(1, 8)):
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
    elif kind == "length":
        found = elements(data)
        if found:
            _, _, at, size = rng.choice(found)
            value = rng.choice(INTERESTING_LENGTHS)
            data[at:at + size] = struct.pack("<I" if size == 4 else "<H", value & (0xffffffff if size == 4 else 0xffff))
        else:
            i = rng.randrange(len(data) - 4)
            data[i:i + 4] = struct.pack("<I", rng.choice(INTERESTING_LENGTHS))
    elif kind == "word":
        element = rng.choice((0x0002, 0x0008, 0x0010, 0x0011, 0x0100, 0x0101, 0x0102, 0x0103,
                              0x0006, 0x0106, 0x0107))
        at = find_tag(data, 0x0028, element)
        if at >= 0 and bytes(data[at + 4:at + 6]) in (b"US", b"SS"):
            data[at + 8:at + 10] = struct.pack("<H", rng.choice(INTERESTING_WORDS))
        elif at >= 0:  # implicit VR
            data[at + 8:at + 10] = struct.pack("<H", rng.choice(INTERESTING_WORDS))
    elif kind == "syntax":
        at = find_tag(data, 0x0002, 0x0010)
        if at >= 0:
            length = data[at + 6] | (data[at + 7] << 8)
            uid = rng.choice(TRANSFER_SYNTAXES)
            if len(uid) % 2:
                uid += b"\0"
            data[at + 8:at + 8 + length] = uid
            data[at + 6:at + 8] = struct.pack("<H", len(uid))
    elif kind == "photometric":
        at = find_tag(data, 0x0028, 0x0004)
        if at >= 0:
            explicit = data[at + 4:at + 6] == b"CS"
            length = (data[at + 6] | (data[at + 7] << 8)) if explicit else struct.unpack_from("<I", data, at + 4)[0]
            value = rng.choice(PHOTOMETRICS)
            if len(value) % 2:
                value += b" "
            data[at + 8:at + 8 + length] = value
            if explicit:
                data[at + 6:at + 8] = struct.pack("<H", len(value))
            else:
                data[at + 4:at + 8] = struct.pack("<I", len(value))
    elif kind == "codestream":
        # Marker segments of JPEG (FFC0..FFC3, FFF7 frame headers, FFDA scans)
        # and JPEG 2000 (FF51 SIZ, FF52 COD, FF5C QCD, FF90 SOT): a field
        # within the first bytes of the segment gets an interesting value.
        markers = [i for i in range(min(len(data), 65536) - 12) if data[i] == 0xff and
                   data[i + 1] in (0xc0, 0xc1, 0xc3, 0xf7, 0xda, 0xc4, 0x51, 0x52, 0x5c, 0x90, 0xd8, 0x4f)]
        if markers:
            i = rng.choice(markers) + 2 + rng.randrange(10)
            if rng.random() < 0.5 and i + 2 <= len(data):
                data[i:i + 2] = struct.pack(">H", rng.choice(INTERESTING_WORDS))
            elif i + 4 <= len(data):
                data[i:i + 4] = struct.pack(">I", rng.choice(INTERESTING_LENGTHS))
        else:
            i = rng.randrange(len(data))
            data[i] = rng.randrange(256)
    elif kind == "wipe":
        start = rng.randrange(len(data))
        end = min(len(data), start + rng.randint(1, 256))
        fill = rng.choice((0x00, 0xff, None))
        for i in range(start, end):
            data[i] = rng.randrange(256) if fill is None else fill
    elif kind == "truncate":
        del data[rng.randrange(1, len(data)):]
    elif kind == "insert":
        i = rng.randrange(len(data))
        data[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    else:
        i = rng.randrange(len(data))
        del data[i:i + rng.randint(1, 16)]
    return kind, bytes(data)


def pixel_fragments(data):
    """(value offset, [fragments], end offset) of the last encapsulated pixel data, or None."""
    at = data.rfind(struct.pack("<HH", 0x7FE0, 0x0010) + b"OB\0\0\xff\xff\xff\xff")
    if at < 0:
        return None
    pos, frags = at + 12, []
    while pos + 8 <= len(data):
        group, elem, length = struct.unpack_from("<HHI", data, pos)
        pos += 8
        if (group, elem) == (0xFFFE, 0xE0DD):
            return at + 12, frags, pos
        if (group, elem) != (0xFFFE, 0xE000) or length > len(data) - pos:
            return None
        frags.append(bytes(data[pos:pos + length]))
        pos += length
    return None


def join_fragments(data, start, frags, end):
    body = b"".join(struct.pack("<HHI", 0xFFFE, 0xE000, len(f)) + f for f in frags)
    return bytes(data[:start]) + body + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0) + bytes(data[end:])


def split_fragments(data, rng):
    """The frame's fragments joined and cut anew: empty fragments, cuts inside
    the first 80 bytes (an RLE segment table, a JPEG header), many small ones."""
    found = pixel_fragments(data)
    if not found or len(found[1]) < 2:
        return None
    start, frags, end = found
    stream = b"".join(frags[1:])
    cuts = set()
    for _ in range(rng.randint(1, 4)):
        cuts.add(rng.choice((0, 0, 2, 4, 6, 8, 10, 12, 16, 32, 62, 64, 66,
                             rng.randrange(max(1, min(len(stream), 80))),
                             rng.randrange(max(1, len(stream))))))
    pieces, last = [], 0
    for cut in sorted(c for c in cuts if c <= len(stream)):
        pieces.append(stream[last:cut])
        last = cut
    pieces.append(stream[last:])
    if rng.random() < 0.2:
        pieces.insert(rng.randrange(len(pieces) + 1), b"")
    # Fragments are even in length; an odd piece takes a byte of padding.
    pieces = [p + b"\0" if len(p) % 2 else p for p in pieces]
    offsets = frags[0] if rng.random() < 0.7 else b""
    return join_fragments(data, start, [offsets] + pieces, end)


LSE_VALUES = (0, 1, 2, 3, 4, 7, 8, 9, 10, 17, 21, 63, 64, 127, 128, 255, 256, 4095, 4096,
              32767, 32768, 65535)


def edit_lse(data, rng):
    """A preset-parameters segment (or another LSE type) before the scan of a
    JPEG-LS stream, or its NEAR, interleave or point transform edited."""
    found = pixel_fragments(data)
    if not found or len(found[1]) < 2:
        return None
    start, frags, end = found
    stream = frags[1]
    sos = stream.find(b"\xff\xda")
    if stream.find(b"\xff\xf7") < 0 or sos < 0 or sos + 12 > len(stream):
        return None
    choice = rng.random()
    if choice < 0.6:
        values = [rng.choice(LSE_VALUES) for _ in range(5)]
        if rng.random() < 0.3:  # ordered thresholds, more often within range
            values[1:4] = sorted(values[1:4])
        sof = stream.find(b"\xff\xf7")
        if rng.random() < 0.4 and sof + 5 <= len(stream):
            # Within every limit for the frame's precision (NEAR 0), so that
            # the decoder runs on parameters the checks let through.
            top = (1 << min(max(stream[sof + 4], 2), 16)) - 1
            maxval = rng.choice((0, top, rng.randint(1, top)))
            m = maxval or top
            t1 = rng.randint(1, m)
            t2 = rng.randint(t1, m)
            t3 = rng.randint(t2, m)
            values = [maxval, t1, t2, t3, rng.randint(3, max(255, m))]
        segment = b"\xff\xf8" + struct.pack(">HB5H", 13, 1, *values)
        if rng.random() < 0.1:
            segment = b"\xff\xf8" + struct.pack(">HB", 3 + rng.randrange(8), rng.randrange(6)) + \
                bytes(rng.randrange(256) for _ in range(rng.randrange(8)))
        lse = stream.find(b"\xff\xf8")
        if lse >= 0 and lse + 4 <= sos and rng.random() < 0.85:  # in place of the encoder's
            after = lse + 2 + struct.unpack_from(">H", stream, lse + 2)[0]
            stream = stream[:lse] + stream[after:]
            sos = stream.find(b"\xff\xda")
        stream = stream[:sos] + segment + stream[sos:]
    else:
        ns = stream[sos + 4]
        at = sos + 5 + 2 * ns + rng.randrange(3)
        if at < len(stream):
            stream = stream[:at] + bytes([rng.choice((0, 1, 2, 3, 127, 128, 255))]) + stream[at + 1:]
    if len(stream) % 2:
        stream += b"\0"
    return join_fragments(data, start, [frags[0], stream] + frags[2:], end)


def run_one(tool, work, index, kind, data, env, address_space):
    """Runs detect and filter on one mutated file; returns (index, kind, verdicts)."""
    folder = os.path.join(work, "case%06d" % index)
    os.mkdir(folder)
    source = os.path.join(folder, "in.dcm")
    with open(source, "wb") as f:
        f.write(data)
    verdicts = []
    for command in (["detect", source], ["filter", source, "-o", os.path.join(folder, "out.dcm")]):
        try:
            done = subprocess.run([tool] + command, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, env=env, timeout=120,
                                  preexec_fn=limit_address_space(address_space))
            status, err = done.returncode, done.stderr
        except subprocess.TimeoutExpired:
            status, err = "timeout", b""
        problems = []
        if status == "timeout":
            problems.append("timeout")
        elif status < 0:
            problems.append("signal %d" % -status)
        if any(mark in err for mark in SANITIZER_MARKS):
            problems.append("sanitizer report")
        if status not in (0, 3) and status != "timeout" and err.count(b"\n") != 1:
            problems.append("refusal of %d lines" % err.count(b"\n"))
        left = sorted(set(os.listdir(folder)) - {"in.dcm"})
        ok_output = command[0] == "filter" and status == 0
        if left and not (ok_output and left == ["out.dcm"]):
            problems.append("left " + ",".join(left))
        reason = ""
        if status not in (0, 3):
            # The reason without the file name and the details, for the tally.
            text = err.decode("utf-8", "replace").strip()
            if "in.dcm: " in text:
                text = text.split("in.dcm: ", 1)[1].split(" (")[0].split(": ")[0]
            reason = text[:70]
        verdicts.append((command[0], status, problems, reason))
    bad = any(v[2] for v in verdicts)
    if not bad:
        shutil.rmtree(folder)
    return index, kind, verdicts, folder if bad else None


def limit_address_space(mib):
    if not mib:
        return None
    def apply():
        limit = mib << 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build-asan/cli/quellmark"))
    parser.add_argument("--seeds", default=os.path.join(ROOT, "fuzz/corpus/dicom_read_fuzz"),
                        help="comma-separated folders of seed files (seed_*, *.dcm)")
    parser.add_argument("--kinds", default=",".join(sorted(set(KINDS))),
                        help="comma-separated mutation kinds to draw from")
    parser.add_argument("--check", help="run the files of this folder as they are, unmutated")
    parser.add_argument("--budget", type=float, default=0,
                        help="stop submitting new files after this many seconds (0: none)")
    parser.add_argument("--address-space-mib", type=int, default=0,
                        help="address-space limit of each run (not with a sanitizer build)")
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=13)
    parser.add_argument("--keep", default=os.path.join(tempfile.gettempdir(), "quellmark-mutations"))
    args = parser.parse_args()

    folders = [args.check] if args.check else args.seeds.split(",")
    seeds = [os.path.join(d, n) for d in folders for n in sorted(os.listdir(d))
             if args.check or n.startswith("seed_") or n.endswith(".dcm")]
    if not seeds:
        sys.exit("mutate-dicom: no seed_* files in " + ",".join(folders))
    kinds_drawn = tuple(k for k in KINDS if k in args.kinds.split(",")) or KINDS
    if args.check:
        args.count = len(seeds)
    blobs = [open(s, "rb").read() for s in seeds]
    rng = random.Random(args.seed)
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:allocator_may_return_null=0")
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    work = tempfile.mkdtemp(prefix="quellmark-mutate-")
    os.makedirs(args.keep, exist_ok=True)

    kinds = collections.Counter()
    outcomes = collections.Counter()
    reasons = collections.Counter()
    unwritten = collections.Counter()  # read by detect, refused by filter
    broken = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = []
        started = time.monotonic()
        for index in range(args.count):
            if args.budget and time.monotonic() - started > args.budget:
                break
            if args.check:
                kind, data = "as is", blobs[index]
            else:
                kind, data = mutate(rng.choice(blobs), rng, kinds_drawn)
                if rng.random() < 0.3:  # a second mutation on top
                    kind2, data = mutate(data, rng)
                    kind += "+" + kind2
            kinds[kind.split("+")[0]] += 1
            futures.append(pool.submit(run_one, args.tool, work, index, kind, data, env,
                                       args.address_space_mib))
            # Keep the queue short, so the time budget counts runs, not mutations.
            while sum(not f.done() for f in futures[-64:]) >= 64:
                time.sleep(0.01)
        for future in concurrent.futures.as_completed(futures):
            index, kind, verdicts, folder = future.result()
            if verdicts[0][1] in (0, 3) and verdicts[1][1] not in (0, 3):
                unwritten[verdicts[1][3]] += 1
            for command, status, problems, reason in verdicts:
                outcomes[(command, "accepted" if status in (0, 3) else "refused")] += 1
                if reason:
                    reasons[reason] += 1
                for p in problems:
                    outcomes[("problem", p.split(" ")[0])] += 1
            if folder:
                kept = os.path.join(args.keep, "case%06d.dcm" % index)
                shutil.copy(os.path.join(folder, "in.dcm"), kept)
                broken.append((kept, kind, verdicts))
    shutil.rmtree(work, ignore_errors=True)

    runs = sum(v for k, v in outcomes.items() if k[0] != "problem")
    print("%s files: %d (from %d seeds), tool runs: %d" % (
        "checked" if args.check else "mutated", len(futures), len(seeds), runs))
    print("mutations: " + ", ".join("%s %d" % kv for kv in sorted(kinds.items())))
    for command in ("detect", "filter"):
        print("%s: %d accepted, %d refused" % (command, outcomes[(command, "accepted")],
                                               outcomes[(command, "refused")]))
    signals = sum(v for k, v in outcomes.items() if k == ("problem", "signal"))
    print("signals: %d, sanitizer reports: %d, timeouts: %d, multi-line refusals: %d, "
          "leftover files: %d" % (signals, outcomes[("problem", "sanitizer")],
                                  outcomes[("problem", "timeout")], outcomes[("problem", "refusal")],
                                  outcomes[("problem", "left")]))
    print("most frequent refusals:")
    for reason, n in reasons.most_common(12):
        print("  %6d  %s" % (n, reason))
    for reason, n in unwritten.most_common(5):
        print("  read, but not written (%d): %s" % (n, reason))
    for kept, kind, verdicts in broken[:20]:
        print("BROKEN %s (%s): %s" % (kept, kind, verdicts))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())

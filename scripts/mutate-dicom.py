#!/usr/bin/env python3
"""Mutation run of the quellmark tool on DICOM files (not part of make test).

Makes N mutated copies of small seed files (bit flips, edited element lengths,
edited image attributes and transfer syntaxes, corrupted codestream headers and
data, truncations, inserted and deleted bytes) and runs `quellmark detect` and
`quellmark filter` on each, best with a sanitizer build of the tool:

    cmake -S . -B build-asan -DQUELLMARK_SANITIZE=ON && cmake --build build-asan
    scripts/mutate-dicom.py --tool build-asan/cli/quellmark --count 20000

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
import shutil
import struct
import subprocess
import sys
import tempfile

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


def mutate(data, rng):
    data = bytearray(data)
    if len(data) < 16:  # a file cut short already: grow it again
        return "insert", bytes(data) + bytes(rng.randrange(256) for _ in range(16))
    kind = rng.choice(("flip", "flip", "length", "word", "word", "syntax", "photometric",
                       "codestream", "codestream", "wipe", "truncate", "insert", "delete"))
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


def run_one(tool, work, index, kind, data, env):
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
                                  stderr=subprocess.PIPE, env=env, timeout=120)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build-asan/cli/quellmark"))
    parser.add_argument("--seeds", default=os.path.join(ROOT, "fuzz/corpus/dicom_read_fuzz"))
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=13)
    parser.add_argument("--keep", default=os.path.join(tempfile.gettempdir(), "quellmark-mutations"))
    args = parser.parse_args()

    seeds = [os.path.join(args.seeds, n) for n in sorted(os.listdir(args.seeds)) if n.startswith("seed_") or n.endswith(".dcm")]
    if not seeds:
        sys.exit("mutate-dicom: no seed_* files in " + args.seeds)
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
        for index in range(args.count):
            kind, data = mutate(rng.choice(blobs), rng)
            if rng.random() < 0.3:  # a second mutation on top
                kind2, data = mutate(data, rng)
                kind += "+" + kind2
            kinds[kind.split("+")[0]] += 1
            futures.append(pool.submit(run_one, args.tool, work, index, kind, data, env))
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
    print("mutated files: %d (from %d seeds), tool runs: %d" % (args.count, len(seeds), runs))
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

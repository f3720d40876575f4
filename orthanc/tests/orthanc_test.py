#!/usr/bin/python3
"""Integration tests of the Orthanc plugin against a real Orthanc.

  orthanc_test.py CASE --plugin SO --tool QUELLMARK --fixture FIXTURE ...

Each case starts its own servers (orthanc_harness) and checks what the
plugin stored against what `quellmark filter` makes of the same file."""

import argparse
import hashlib
import http.client
import json
import os
import subprocess
import sys
import threading
import urllib.parse

import numpy
import pydicom

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orthanc_harness as oh  # noqa: E402

MARK = "suppressed by quellmark"
ARGS = None


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def fixture(*args):
    subprocess.run([ARGS.fixture] + list(args), check=True)


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def orthanc_id(dicom):
    """Orthanc's identifier of an instance: SHA-1 over its four identifying UIDs."""
    ds = pydicom.dcmread(pydicom.filebase.DicomBytesIO(dicom), stop_before_pixels=True)
    digest = hashlib.sha1("|".join([ds.PatientID, ds.StudyInstanceUID, ds.SeriesInstanceUID,
                                    ds.SOPInstanceUID]).encode()).hexdigest()
    return "-".join(digest[i:i + 8] for i in range(0, 40, 8))


def same_data_set(a, b):
    """Equal attributes; the file meta header is Orthanc's to rewrite (C-STORE)."""
    return (pydicom.dcmread(pydicom.filebase.DicomBytesIO(a)) ==
            pydicom.dcmread(pydicom.filebase.DicomBytesIO(b)))


def tool_filter(source, output, *options):
    subprocess.run([ARGS.tool, "filter", source, "-o", output, "-q", "--force"] + list(options), check=True)
    return pydicom.dcmread(output)


def dciodvfy_errors(path):
    run = subprocess.run([ARGS.dciodvfy, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return [line for line in run.stdout.splitlines() if line.startswith("Error")]


def derivations(node):
    """source instance -> [derived instances], paired by study and instance number."""
    sources, derived = {}, {}
    for iid in node.json("GET", "/instances"):
        tags = node.json("GET", "/instances/%s/tags?simplify" % iid)
        key = (tags["StudyInstanceUID"], tags.get("InstanceNumber", ""))
        if MARK in (tags.get("DerivationDescription") or ""):
            derived.setdefault(key, []).append(iid)
        else:
            check(key not in sources, "two sources share study and instance number: %s" % (key,))
            sources[key] = iid
    orphans = [d for key, ds in derived.items() if key not in sources for d in ds]
    check(not orphans, "derived instances without a source: %s" % orphans)
    return {iid: derived.get(key, []) for key, iid in sources.items()}


def check_exactly_once(node, expected_sources):
    pairs = derivations(node)
    check(set(pairs) == set(expected_sources),
          "sources in Orthanc %d, expected %d" % (len(pairs), len(expected_sources)))
    counts = {s: len(d) for s, d in pairs.items() if len(d) != 1}
    check(not counts, "sources not derived exactly once: %s" % counts)
    return pairs


def compare_with_tool(node, scratch, source_id, derived_id, sent, options=(), new_series=True):
    """The derived instance against `quellmark filter` on the same file."""
    source_path = os.path.join(scratch, source_id + ".dcm")
    derived_path = os.path.join(scratch, derived_id + ".dcm")
    stored_source = node.request("GET", "/instances/%s/file" % source_id)[1]
    check(same_data_set(stored_source, sent), "the source %s changed in Orthanc" % source_id)
    with open(source_path, "wb") as f:
        f.write(stored_source)
    with open(derived_path, "wb") as f:
        f.write(node.request("GET", "/instances/%s/file" % derived_id)[1])
    reference = tool_filter(source_path, os.path.join(scratch, derived_id + ".tool.dcm"), *options)
    source = pydicom.dcmread(source_path, stop_before_pixels=True)
    out = pydicom.dcmread(derived_path)
    check(numpy.array_equal(out.pixel_array, reference.pixel_array),
          "%s: pixels differ from the tool's (%d of %d)" % (derived_id, int(numpy.count_nonzero(
              out.pixel_array != reference.pixel_array)), reference.pixel_array.size))
    check(out.ImageType[0] == "DERIVED", "%s: Image Type %s" % (derived_id, out.ImageType))
    check(out.SOPInstanceUID != source.SOPInstanceUID, "%s: source's SOP Instance UID kept" % derived_id)
    check(out.StudyInstanceUID == source.StudyInstanceUID, "%s: not in the source's study" % derived_id)
    check((out.SeriesInstanceUID != source.SeriesInstanceUID) == new_series,
          "%s: series UID %s, source's %s" % (derived_id, out.SeriesInstanceUID, source.SeriesInstanceUID))
    check(MARK in out.DerivationDescription, "%s: Derivation Description %r" % (derived_id,
                                                                                out.DerivationDescription))
    check(out.DerivationDescription == reference.DerivationDescription,
          "%s: Derivation Description %r, the tool's %r" % (derived_id, out.DerivationDescription,
                                                             reference.DerivationDescription))
    errors = dciodvfy_errors(derived_path)
    known = set(dciodvfy_errors(source_path))
    new = [e for e in errors if e not in known]
    check(not new, "%s: dciodvfy errors the source does not have: %s" % (derived_id, new))
    return out


def expect_http(status, call, *args):
    try:
        call(*args)
    except oh.HttpError as e:
        check(e.status == status, "%s %s: HTTP %d, expected %d (%s)" % (call.__name__, args[:2], e.status,
                                                                          status, e.body[:200]))
        return e.body
    raise AssertionError("%s %s answered, expected HTTP %d" % (call.__name__, args[:2], status))


def phantoms(harness, count, size, **tags):
    path = os.path.join(harness.root, "phantom-%d.dcm" % size)
    if not os.path.exists(path):
        fixture("phantom", path, str(size))
    return oh.clone_dicom(pydicom.dcmread(path), count, **tags)


# ---------------------------------------------------------------- cases

def case_filters_like_the_tool(h):
    """Real radiographs (C-STORE) and phantoms (REST), each with a grid; one
    from a detector with a defective-line list, one of a modality not asked for."""
    scratch = os.path.join(h.root, "files")
    os.makedirs(scratch)
    sent = {}
    radiographs = []
    for name in ("RG1_J2KI", "RG3_J2KR"):
        path = os.path.join(scratch, name + "_grid.dcm")
        fixture("grid", os.path.join(ARGS.radiographs, name + ".dcm"), path)
        radiographs.append(path)
        sent[orthanc_id(read(path))] = read(path)
    phantom = os.path.join(scratch, "phantom.dcm")
    fixture("phantom", phantom, "1024")
    sent[orthanc_id(read(phantom))] = read(phantom)
    compressed = os.path.join(scratch, "phantom-jpegls.dcm")
    fixture("phantom", compressed, "1024", "jpegls")
    sent[orthanc_id(read(compressed))] = read(compressed)
    lines = "2\n300,300,0,1024\n0,1023,700,700\n"
    with open(os.path.join(scratch, "lines.txt"), "w") as f:
        f.write(lines)
    listed = phantoms(h, 1, 1024, DeviceSerialNumber="SN-7")[0]
    sent[orthanc_id(listed)] = listed
    other = phantoms(h, 1, 1024, Modality="OT")[0]

    node = h.node("single", {"DefectiveLines": {"SN-7": os.path.join(scratch, "lines.txt")}}).start()
    node.store_scu(radiographs)
    for dicom in (read(phantom), read(compressed), listed, other):
        check(node.upload(dicom)["ID"] == orthanc_id(dicom), "REST upload stored another ID")
    status = node.wait_settled()
    check(status["done"] == 5 and status["failed"] == 0, "status after settling: %s" % status)
    check(status["skipped"] == 6, "the OT instance and five derived ones were not each passed over: %s" % status)
    pairs = derivations(node)
    check(pairs.pop(orthanc_id(other)) == [], "an OT instance was filtered")
    check(set(pairs) == set(sent) and all(len(d) == 1 for d in pairs.values()), "derived: %s" % pairs)
    for source_id, (derived_id,) in pairs.items():
        options = ("--new-series",)
        if source_id == orthanc_id(listed):
            options += ("--lines", os.path.join(scratch, "lines.txt"))
            # The list must matter for this to show it was used.
            without = tool_filter(write(scratch, "listed.dcm", listed), os.path.join(scratch, "unlisted.dcm"))
            with_lines = compare_with_tool(node, scratch, source_id, derived_id, sent[source_id], options)
            check(not numpy.array_equal(without.pixel_array, with_lines.pixel_array),
                  "the line list changes nothing")
            continue
        compare_with_tool(node, scratch, source_id, derived_id, sent[source_id], options)
    # The derived instances are not filtered again, and nothing new is queued.
    check(node.settled()["done"] == 5, "more filtered after settling")
    # Orthanc still decodes with its own codecs once the plugin has run in it.
    preview = node.request("GET", "/instances/%s/preview" % orthanc_id(read(compressed)))
    check(preview[0] == 200 and preview[1][:8] == b"\x89PNG\r\n\x1a\n", "Orthanc cannot decode JPEG-LS any more")


def case_selects_by_station_and_detector(h):
    """Only the configured stations and detectors are filtered."""
    node = h.node("select", {"StationNames": ["ROOM-1"], "DeviceSerialNumbers": ["SN-1", "SN-2"],
                             "CopyWithoutGrid": True}).start()
    cases = [("ROOM-1", "SN-2", True), ("ROOM-2", "SN-1", False), ("ROOM-1", "SN-3", False),
             ("ROOM-1", None, False), (None, "SN-1", False)]
    expected = {}
    for station, serial, wanted in cases:
        tags = {}
        if station:
            tags["StationName"] = station
        if serial:
            tags["DeviceSerialNumber"] = serial
        expected[node.upload(phantoms(h, 1, 256, **tags)[0])["ID"]] = (station, serial, wanted)
    status = node.wait_settled()
    check(status["done"] == 1 and status["failed"] == 0, "status: %s" % status)
    pairs = derivations(node)
    for iid, (station, serial, wanted) in expected.items():
        check(len(pairs[iid]) == (1 if wanted else 0), "station %s, detector %s: derived %s" % (
            station, serial, pairs[iid]))


def case_routes(h):
    """On demand (with overrides), detection, status, and every input checked."""
    scratch = os.path.join(h.root, "files")
    os.makedirs(scratch)
    node = h.node("routes", {"Automatic": False, "NewSeries": False}).start()
    dicom = phantoms(h, 1, 1024)[0]
    source = node.upload(dicom)["ID"]
    oh.wait_until(lambda: node.status()["queue"] == 1, "the paused worker to list the upload")

    first = node.json("POST", "/quellmark/instances/" + source, "")
    check(first["Source"] == source and first["Status"] == "Success", "on demand: %s" % first)
    outcome = first["Report"]["outcome"]  # the default: the grid method
    check(outcome["method"] == "harmonic" and outcome["grid"] == "removed" and outcome["harmonic"]["found"],
          "report: %s" % first["Report"])
    compare_with_tool(node, scratch, source, first["ID"], dicom, (), new_series=False)
    again = node.json("POST", "/quellmark/instances/" + source, {})
    check(again["ID"] == first["ID"] and again["Status"] == "AlreadyStored",
          "the same derivation twice: %s then %s" % (first["ID"], again))

    overrides = [({"method": "sequence"}, ("--method", "sequence")),
                 ({"code": 1}, ("--code", "1")),
                 ({"levels": 2, "code": [411, 401]}, ("--levels", "2", "--code", "411,401"))]
    made = {first["ID"]}
    for body, options in overrides:
        answer = node.json("POST", "/quellmark/instances/" + source, body)
        check(answer["ID"] not in made, "override %s gave an existing instance" % body)
        made.add(answer["ID"])
        report = answer["Report"]
        code = body.get("code", 411)
        check(report["method"] == "sequence" and report["levels"] == body.get("levels", 1) and
              report["outcome"]["run"]["levels"][0]["code"] == (code[0] if isinstance(code, list) else code),
              "report: %s" % report)
        compare_with_tool(node, scratch, source, answer["ID"], dicom, options, new_series=False)
    expect_http(409, node.json, "POST", "/quellmark/instances/" + first["ID"], "")

    detection = node.json("GET", "/quellmark/instances/%s/detect" % source)["Detection"]
    tool = subprocess.run([ARGS.tool, "detect", "--json", write(scratch, "detect.dcm", dicom)], check=True,
                          stdout=subprocess.PIPE, text=True)
    expected = json.loads(tool.stdout)[0]
    check((detection["file"], detection["width"], detection["height"]) == (source, 1024, 1024),
          "detection: %s" % detection)
    check(set(detection["detections"]) == set(expected["detections"]), "detections: %s" % detection)
    for key, want in expected["detections"].items():
        got = detection["detections"][key]
        for name, value in want.items():
            same = (abs(got[name] - value) < 1e-5 if isinstance(value, float) else got[name] == value)
            check(same, "detection %s.%s: %r, the tool's %r" % (key, name, got[name], value))
    tool = subprocess.run([ARGS.tool, "detect", "--method", "harmonic", "--json",
                           os.path.join(scratch, "detect.dcm")], check=True, stdout=subprocess.PIPE, text=True)
    expected = json.loads(tool.stdout)[0]["harmonic"]
    for name, value in expected.items():
        if name in ("seconds", "harmonics"):
            continue
        got = detection["harmonic"][name]
        same = abs(got - value) < 1e-5 if isinstance(value, float) else got == value
        check(same, "harmonic detection %s: %r, the tool's %r" % (name, got, value))
    check(len(detection["harmonic"]["harmonics"]) == len(expected["harmonics"]),
          "harmonic lines: %s, the tool's %s" % (detection["harmonic"]["harmonics"], expected["harmonics"]))
    method1 = detection["detections"]["method1"]
    check(method1["found"] and abs(method1["period"] - 2.5) < 0.1 and method1["orientation"] == "vertical",
          "method 1: %s" % method1)
    check(len(node.json("GET", "/instances")) == 5, "detection stored something")

    unknown = "-".join(["0123abcd"] * 5)
    for path in ["/quellmark/instances/" + source.upper(), "/quellmark/instances/" + source[:-1],
                 "/quellmark/instances/" + source + "0",
                 "/quellmark/instances/" + urllib.parse.quote(source + "?x=1", safe=""),
                 "/quellmark/instances/%20" + source]:
        try:
            node.request("POST", path, "")
            raise AssertionError(path + " was accepted")
        except oh.HttpError as e:
            check(e.status in (400, 404), "%s: HTTP %d" % (path, e.status))
    expect_http(400, node.json, "POST", "/quellmark/instances/" + source.upper(), "")
    expect_http(404, node.json, "POST", "/quellmark/instances/" + unknown, "")
    expect_http(404, node.json, "GET", "/quellmark/instances/%s/detect" % unknown)
    expect_http(405, node.json, "GET", "/quellmark/instances/" + source)
    expect_http(405, node.json, "POST", "/quellmark/status", "")
    for body in ["not json", "[411]", "411", '{"codes": 411}', '{"code": 4294967296}',
                 '{"code": "411"}', '{"code": []}', '{"code": [411, 401]}', '{"levels": 0}',
                 '{"levels": 13}', '{"levels": 2.5}', '{"method": "other"}', '{"code": 1.5}',
                 '{"method": "harmonic", "code": 411}', '{"method": "harmonic", "levels": 2}']:
        message = expect_http(400, node.request, "POST", "/quellmark/instances/" + source, body)
        check(json.loads(message)["error"], "no reason for %s" % body)
    check(len(node.json("GET", "/instances")) == 5, "a refused request stored something")

    status = node.status()
    check(status["automatic"] is False and status["done"] == 5 and status["failed"] == 0,
          "status: %s" % status)
    check(status["queue"] >= 1 and status["queuePeak"] >= status["queue"], "status: %s" % status)
    check(node.json("GET", "/system")["Name"] == "routes", "Orthanc stopped answering")


def case_bad_inputs(h):
    """Colour, too wide, truncated and hostile instances fail, are logged and
    left alone, and Orthanc keeps answering."""
    node = h.node("bad", {"Code": 411, "CopyWithoutGrid": True}).start()  # the sequence
    files = os.path.join(h.root, "files")
    os.makedirs(files)
    bad = {}
    for kind, size in (("rgb", "64"), ("wide", "16")):
        path = os.path.join(files, kind + ".dcm")
        fixture("phantom", path, size, kind)
        bad[node.upload(read(path))["ID"]] = (kind, read(path))
    # Rows say twice what the pixel data holds.
    truncated = pydicom.dcmread(pydicom.filebase.DicomBytesIO(phantoms(h, 1, 256)[0]))
    truncated.Rows = 512
    buffer = pydicom.filebase.DicomBytesIO()
    truncated.save_as(buffer, write_like_original=False)
    bad[node.upload(buffer.getvalue())["ID"]] = ("truncated", buffer.getvalue())
    # A JPEG 2000 codestream claiming 60000 x 60000 pixels inside a
    # 1760 x 1760 data set: a reader trusting it would decode gigabytes.
    hostile = pydicom.dcmread(os.path.join(ARGS.radiographs, "RG3_J2KR.dcm"))
    codestream = bytearray(hostile.PixelData)
    siz = codestream.find(b"\xff\x51")
    check(siz > 0, "no SIZ marker in the radiograph's codestream")
    codestream[siz + 6:siz + 14] = (60000).to_bytes(4, "big") * 2
    hostile.PixelData = bytes(codestream)
    buffer = pydicom.filebase.DicomBytesIO()
    hostile.save_as(buffer, write_like_original=True)
    bad[node.upload(buffer.getvalue())["ID"]] = ("hostile", buffer.getvalue())
    good = phantoms(h, 1, 256)[0]
    good_id = node.upload(good)["ID"]

    status = node.wait_settled()
    check(status["failed"] == 4 and status["done"] == 1, "status: %s" % status)
    reasons = {e["instance"]: e["reason"] for e in status["lastErrors"]}
    check(set(reasons) == set(bad), "errors for %s, expected %s" % (sorted(reasons), sorted(bad)))
    words = {"rgb": "colour", "wide": "too large", "truncated": "", "hostile": ""}
    log = node.log()
    for iid, (kind, sent) in bad.items():
        check(words[kind] in reasons[iid], "%s (%s): reason %r" % (iid, kind, reasons[iid]))
        check(any(iid in line and "not filtered" in line for line in log.splitlines()),
              "%s (%s) failed without a log line" % (iid, kind))
        check(same_data_set(node.request("GET", "/instances/%s/file" % iid)[1], sent), "%s changed" % iid)
    pairs = derivations(node)
    check(all(not pairs[iid] for iid in bad) and len(pairs[good_id]) == 1, "derived: %s" % pairs)
    expect_http(422, node.json, "POST", "/quellmark/instances/" + next(iter(bad)), "")
    check(node.json("GET", "/system")["Name"] == "bad", "Orthanc stopped answering")


def rle_with_empty_first_fragment(dicom):
    """The instance as RLE with its first fragment empty and the segment table
    in the second: DCMTK's RLE decoder reads past its buffer on it."""
    import struct
    ds = pydicom.dcmread(pydicom.filebase.DicomBytesIO(dicom))
    ds.compress(pydicom.uid.RLELossless)
    frame = next(pydicom.encaps.generate_pixel_data_frame(ds.PixelData))

    def item(data):
        return struct.pack("<HHI", 0xFFFE, 0xE000, len(data)) + data
    ds.PixelData = item(b"") + item(b"") + item(frame)  # offset table, empty fragment, frame
    buffer = pydicom.filebase.DicomBytesIO()
    ds.save_as(buffer, write_like_original=True)
    return buffer.getvalue()


def case_crashing_instances(h):
    """An instance that ends its decoder fails alone: the server keeps
    answering, on demand and queued across a restart, and counts it failed
    with the reason; decoded in process, the instance that ended the server
    is not tried again after the restart."""
    aborting = phantoms(h, 1, 1024)[0]
    uid = pydicom.dcmread(pydicom.filebase.DicomBytesIO(aborting)).SOPInstanceUID
    rle = rle_with_empty_first_fragment(phantoms(h, 1, 256)[0])
    good = phantoms(h, 1, 1024)[0]
    env = {"QUELLMARK_TEST_ABORT_ON_SOP_INSTANCE_UID": uid}

    paused = h.node("isolated", {"Automatic": False})
    paused.start(env)
    ids = {"abort": paused.upload(aborting)["ID"], "rle": paused.upload(rle)["ID"], "good": paused.upload(good)["ID"]}
    for kind in ("abort", "rle"):
        for call in (("POST", "/quellmark/instances/" + ids[kind], ""),
                     ("GET", "/quellmark/instances/%s/detect" % ids[kind])):
            reason = json.loads(expect_http(422, paused.request, *call))["error"]
            check(kind != "abort" or "SIGABRT" in reason, "%s %s: %s" % (kind, call[:2], reason))
    check(paused.json("GET", "/system")["Name"] == "isolated", "Orthanc stopped answering")
    oh.wait_until(lambda: paused.status()["queue"] == 3, "three instances queued")
    paused.stop()

    node = h.node("isolated")  # same folder, filtering on
    node.start(env)
    status = node.wait_settled()
    check(status["failed"] == 2 and status["done"] == 1, "after the restart: %s" % status)
    reasons = {e["instance"]: e["reason"] for e in status["lastErrors"] if not e["onDemand"]}
    check("SIGABRT" in reasons[ids["abort"]] and "test hook" in reasons[ids["abort"]],
          "reason: %s" % reasons[ids["abort"]])
    check(reasons.get(ids["rle"]), "no reason for the RLE instance: %s" % reasons)
    rle_crashes = "SIGSEGV" in reasons[ids["rle"]]
    for kind in ("abort", "rle"):
        check(any(ids[kind] in line and "not filtered" in line for line in node.log().splitlines()),
              "%s: no log line" % kind)
    check(node.json("GET", "/system")["Name"] == "isolated", "Orthanc stopped answering")
    # A kept helper killed from outside while idle costs no instance.
    helpers = subprocess.run(["pgrep", "-P", str(node.process.pid), "-f", "quellmark-orthanc-worker"],
                             stdout=subprocess.PIPE, text=True).stdout.split()
    check(helpers, "no helper kept between instances")
    for pid in helpers:
        os.kill(int(pid), 9)
    node.upload(phantoms(h, 1, 1024)[0])
    status = node.wait_settled()
    check(status["done"] == 2 and status["failed"] == 2, "after killing the idle helpers: %s" % status)

    trusted = h.node("trusted", {"InProcess": True}).start()
    rle_id = orthanc_id(rle)
    try:
        trusted.upload(rle)
    except (OSError, http.client.HTTPException):
        pass  # the server may end before its answer is out: the instance is stored by then
    if not rle_crashes:
        # The reader refuses the file before DCMTK sees it: nothing ends.
        print("the RLE file is refused by the reader: %s" % reasons[ids["rle"]])
        check(trusted.wait_settled()["failed"] == 1, "the RLE file was not failed in process")
        return
    check(trusted.wait_exit(60) is not None, "the RLE file decoded in process did not end the server")
    trusted.start()
    status = trusted.wait_settled()
    reasons = {e["instance"]: e["reason"] for e in status["lastErrors"]}
    check(status["failed"] == 1 and "ended the server" in reasons.get(rle_id, ""), "after the crash: %s" % status)
    check("was being filtered when the server ended" in trusted.log(), "the crash's instance not logged")
    expect_http(422, trusted.json, "POST", "/quellmark/instances/" + rle_id, "")
    trusted.upload(good)
    check(trusted.wait_settled()["done"] == 1, "the server filters nothing after the crash")


def case_sample_configuration(h):
    """The shipped sample, beside Orthanc's own file, starts Orthanc; of a
    gridded and a grid-free radiograph sent by C-STORE, only the gridded one
    gets a copy, in a series of its own that names its source; Orthanc's
    metrics carry the figures."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quellmark.json")) as f:
        sample = f.read()
    files = os.path.join(h.root, "files")
    os.makedirs(files)
    gridded = os.path.join(files, "gridded.dcm")
    plain = os.path.join(ARGS.radiographs, "RG1_J2KI.dcm")  # no grid
    fixture("grid", plain, gridded)
    node = h.node("sample", None, files={"quellmark.json": sample}).start()
    node.store_scu([gridded])
    # Compressed files go in their own transfer syntaxes: JPEG 2000 (lossy
    # or lossless) and JPEG 2000 lossless only. (What the method makes of
    # the second radiograph is not this test's business.)
    node.store_scu([plain], ["-xw"])
    node.store_scu([os.path.join(ARGS.radiographs, "RG3_J2KR.dcm")], ["-xv"])
    status = node.wait_settled()
    check(len(node.json("GET", "/instances")) == 3 + status["done"], "instances: %s" % status)
    check(status["noGrid"] >= 1 and status["failed"] == 0, "status: %s" % status)

    source = pydicom.dcmread(gridded, stop_before_pixels=True)
    copies = {}
    for iid in node.json("GET", "/instances"):
        ds = pydicom.dcmread(pydicom.filebase.DicomBytesIO(node.request("GET", "/instances/%s/file" % iid)[1]),
                             stop_before_pixels=True)
        if MARK in ds.get("DerivationDescription", ""):
            copies.setdefault(ds.SourceImageSequence[0].ReferencedSOPInstanceUID, []).append(ds)
    check(len(copies.get(source.SOPInstanceUID, [])) == 1, "copies of the gridded CR: %s" % copies.keys())
    check(pydicom.dcmread(plain).SOPInstanceUID not in copies, "the grid-free CR got a copy")
    out = copies[source.SOPInstanceUID][0]
    check(out.SeriesInstanceUID != source.SeriesInstanceUID, "not a series of its own")
    check(int(out.SeriesNumber) == int(source.get("SeriesNumber", 0) or 0) + 1000,
          "Series Number %s, the source's %s" % (out.get("SeriesNumber"), source.get("SeriesNumber")))
    check(out.SeriesDescription == (str(source.get("SeriesDescription", "")) + " (grid suppressed)").strip(),
          "Series Description %r" % out.SeriesDescription)
    reference = out.SourceImageSequence[0]
    check(reference.ReferencedSOPClassUID == source.SOPClassUID and
          reference.ReferencedSOPInstanceUID == source.SOPInstanceUID, "Source Image Sequence: %s" % reference)
    check(reference.PurposeOfReferenceCodeSequence[0].CodeValue == "121322", "purpose: %s" % reference)

    metrics = node.metrics()
    for name, value in (("quellmark_instances_done", status["done"]), ("quellmark_instances_no_grid", status["noGrid"]),
                        ("quellmark_instances_failed", 0), ("quellmark_queue_length", 0),
                        ("quellmark_claims_database_up", 1)):
        check(metrics.get(name) == value, "%s: %s" % (name, metrics.get(name)))
    check(metrics.get("quellmark_seconds_per_instance", 0) > 0, "seconds per instance: %s" % metrics)


def case_claims_unreachable(h):
    """A claims database that cannot be reached shows in the status and the
    metrics, with since when, and the queue waits for it."""
    node = h.node("unreachable", {"PollSeconds": 0.2, "Claims": {"Host": "127.0.0.1", "Port": oh.free_port(),
                                                               "Username": "orthanc"}}).start()
    node.upload(phantoms(h, 1, 256)[0])
    status = oh.wait_until(lambda: (lambda s: s if s["queue"] == 1 and s["claimsDatabase"]["since"] else None)(
        node.status()), "the queue to wait")
    database = status["claimsDatabase"]
    check(database["reachable"] is False and "cannot connect" in database["error"], "status: %s" % status)
    check(status["waitingFor"] == "the claims database" and status["done"] == 0, "status: %s" % status)
    check(node.metrics().get("quellmark_claims_database_up") == 0, "metrics: %s" % node.metrics())


def grid_free(dicom):
    """The instance with its pixels replaced by a ramp with noise: no grid to find."""
    ds = pydicom.dcmread(pydicom.filebase.DicomBytesIO(dicom))
    rows, columns = ds.Rows, ds.Columns
    noise = numpy.random.default_rng(7).normal(0, 20, (rows, columns))
    ramp = numpy.add.outer(numpy.arange(rows) * 7, numpy.arange(columns) * 5) + 500 + noise
    ds.PixelData = numpy.clip(ramp, 0, 4095).astype(numpy.uint16).tobytes()
    buffer = pydicom.filebase.DicomBytesIO()
    ds.save_as(buffer, write_like_original=False)
    return buffer.getvalue()


def case_status_page(h):
    """The page at /quellmark/ui/ in a real browser: the counts, an error's
    link, an instance's before/after pictures and spectra; Orthanc Explorer's
    button filters an instance; an unreachable claims database shows."""
    node = h.node("page").start()
    rgb = os.path.join(h.root, "rgb.dcm")
    fixture("phantom", rgb, "64", "rgb")
    failed = node.upload(read(rgb))["ID"]
    node.upload(grid_free(phantoms(h, 1, 256)[0]))
    gridded = node.upload(phantoms(h, 1, 1024)[0])["ID"]
    other = node.upload(phantoms(h, 1, 1024, Modality="OT")[0])["ID"]  # not filtered automatically
    node.wait_settled()
    plugin = node.json("GET", "/plugins/quellmark")
    check(plugin.get("RootUri", "").endswith("/quellmark/ui/") and plugin.get("ExtendsOrthancExplorer"), "plugin: %s" % plugin)

    b = h.browser()
    b.go(node.url + "/quellmark/ui/")
    counts = b.wait("""const v = id => document.getElementById(id).textContent;
        return v('done') === '1' ? {queue: v('queue'), done: v('done'), noGrid: v('noGrid'),
                                     failed: v('failed'), elsewhere: v('claimedElsewhere'), claims: v('claims')} : null;""",
                    "the page to show the counts")
    check(counts == {"queue": "0", "done": "1", "noGrid": "1", "failed": "1", "elsewhere": "0",
                     "claims": "none (one node)"}, "counts: %s" % counts)
    links = b.run("return [...document.querySelectorAll('#errors a')].map(a => a.href)")
    check(any(failed in href and "explorer.html" in href for href in links), "error links: %s" % links)

    b.click("#derived a[href^='#view=%s']" % gridded)
    sizes = b.wait("""const ids = ['before-image', 'after-image', 'before-spectrum', 'after-spectrum'];
        const imgs = ids.map(id => document.getElementById(id));
        return imgs.every(i => i.complete && i.naturalWidth > 0) ? imgs.map(i => [i.naturalWidth, i.naturalHeight]) : null;""",
                   "the before/after pictures")
    check(sizes == [[512, 512]] * 4, "pictures: %s" % sizes)
    # The spectra differ where the grid was: the page shows two pictures, not one twice.
    before = node.request("GET", "/quellmark/instances/%s/spectrum.png" % gridded)[1]
    derived_id = derivations(node)[gridded][0]
    after = node.request("GET", "/quellmark/instances/%s/spectrum.png" % derived_id)[1]
    check(before[:8] == b"\x89PNG\r\n\x1a\n" and before != after, "the spectra are the same picture")

    b.go(node.url + "/app/explorer.html#instance?uuid=" + other)
    b.wait("return document.getElementById('quellmark-remove-grid') !== null && "
           "document.getElementById('instance-delete') !== null", "the explorer's instance page")
    b.click("#quellmark-remove-grid")
    result = b.wait("const t = document.getElementById('quellmark-result').textContent; "
                    "return t.startsWith('stored') || t.startsWith('refused') ? t : null;", "the button's answer")
    check(result.startswith("stored"), "button: %s" % result)
    made = derivations(node)[other]
    check(len(made) == 1 and made[0] in result, "the button made %s (%s)" % (made, result))

    away = h.node("page-claims", {"PollSeconds": 0.2, "Claims": {"Host": "127.0.0.1", "Port": oh.free_port()}}).start()
    b.go(away.url + "/quellmark/ui/")
    shown = b.wait("""const c = document.getElementById('claims').textContent;
        const w = document.getElementById('waiting');
        return c.startsWith('unreachable since') && !w.hidden ? [c, w.textContent] : null;""",
                   "the page to show the unreachable database")
    check("cannot connect" in shown[0] and "claims database" in shown[1], "page: %s" % shown)


def case_refuses_bad_configuration(h):
    """A wrong setting stops the server with the reason, never filters with defaults."""
    cases = [({"Code": 4294967296}, "Quellmark.Code"),
             ({"Levels": 2, "Code": [411, 401, 401]}, "3 codes for 2 levels"),
             ({"Modalities": "CR"}, "Quellmark.Modalities"),
             ({"Automatic": "yes"}, "Quellmark.Automatic"),
             ({"Colour": True}, "Quellmark.Colour is not a setting"),
             ({"DefectiveLines": {"SN-1": os.path.join(h.root, "missing.txt")}}, "cannot read"),
             ({"Claims": {"PasswordEnvironment": "QUELLMARK_UNSET_VARIABLE"}}, "QUELLMARK_UNSET_VARIABLE"),
             ({"Claims": {"Port": 0}}, "Quellmark.Claims.Port"),
             ({"WorkerProgram": "/nonexistent/helper"}, "/nonexistent/helper"),
             ({"SeriesDescriptionSuffix": "a\\b"}, "Quellmark.SeriesDescriptionSuffix")]
    # A section misspelt only in letter case, beside the right one.
    for extra in ({"QuellMark": {"Code": 1}}, {"quellmark": {}}):
        cases.append((None, "is not read", extra))
    for i, case in enumerate(cases):
        section, reason = case[:2]
        node = h.node("config-%d" % i, section, case[2] if len(case) > 2 else None)
        try:
            node.start()
        except AssertionError as e:
            check("exited" in str(e), "%s: %s" % (section, e))
        else:
            raise AssertionError("Orthanc started with %s" % section)
        check("configuration refused" in node.log() and reason in node.log(),
              "%s: no refusal naming %r in the log" % (section, reason))


def case_restart(h):
    """Queued instances survive a stop, and a kill mid-way, each filtered once."""
    # Phantoms this small hold no grid the library finds: every copy kept.
    paused = h.node("restart", {"Automatic": False, "CopyWithoutGrid": True})
    paused.start()
    first = phantoms(h, 5, 256)
    ids = [paused.upload(d)["ID"] for d in first]
    oh.wait_until(lambda: paused.status()["queue"] == 5, "five instances queued")
    check(paused.status()["done"] == 0, "the paused node filtered")
    paused.stop()

    # Same folder, filtering on, several workers finishing out of order.
    node = h.node("restart", {"CopyWithoutGrid": True, "Workers": 3})
    node.start()
    status = node.wait_settled()
    check(status["done"] == 5, "after the restart: %s" % status)
    check_exactly_once(node, ids)

    # A kill while the worker is busy: the derived UIDs repeat, so whatever
    # was filtered but not yet recorded is stored only once.
    second = phantoms(h, 16, 512)
    more = [node.upload(d)["ID"] for d in second]
    at_kill = oh.wait_until(lambda: (lambda s: s if s["done"] >= 6 else None)(node.status()),
                            "the worker to start on the second batch")
    node.stop(kill=True)
    print("killed with %d queued, %d done" % (at_kill["queue"], at_kill["done"] - 5))
    node.start()
    node.wait_settled()
    check_exactly_once(node, ids + more)


def case_two_nodes(h):
    """Two nodes on one PostgreSQL index: a burst split between them, each
    instance filtered exactly once; a claim left by a dead node is taken over."""
    # Orthanc's PostgreSQL index puts the password into a connection string
    # unquoted, so it cannot contain spaces or quotes (the claims can).
    password = "pw-" + hashlib.sha1(os.urandom(16)).hexdigest()[:16]
    pg = h.start_postgres(password)
    pg.psql("CREATE DATABASE orthanc")
    h.index_plugins = [os.path.join(ARGS.orthanc_plugins, "libOrthancPostgreSQLIndex.so")]
    shared = os.path.join(h.root, "shared-storage")
    claims = {"Host": "127.0.0.1", "Port": pg.port, "Database": "orthanc", "Username": "orthanc",
              "PasswordEnvironment": "QUELLMARK_TEST_PGPASSWORD", "LeaseSeconds": 30}
    nodes = []
    for name in ("node-a", "node-b"):
        nodes.append(h.node(name, {"NodeName": name, "PollSeconds": 0.2, "Claims": claims, "Workers": 2}, {
            "StorageDirectory": shared,
            "DatabaseServerIdentifier": name,
            "PostgreSQL": {"EnableIndex": True, "EnableStorage": False, "Host": "127.0.0.1",
                           "Port": pg.port, "Database": "orthanc", "Username": "orthanc",
                           "Password": password, "Lock": False, "IndexConnectionsCount": 2}}))
    env = {"QUELLMARK_TEST_PGPASSWORD": password}
    nodes[0].start(env)
    nodes[1].start(env)

    burst = phantoms(h, 50, 1024)
    ids = [orthanc_id(d) for d in burst]
    def db(sql):
        return pg.psql(sql, database="orthanc")
    # A node that claimed the first instance and died before finishing it.
    db("INSERT INTO quellmark_claims (instance_id, node, state, lease_until)"
       " VALUES ('%s', 'dead-node', 'claimed', now() - interval '1 second')" % ids[0])

    folder = os.path.join(h.root, "burst")
    os.makedirs(folder)
    paths = []
    for i, d in enumerate(burst[:25]):
        paths.append(os.path.join(folder, "%02d.dcm" % i))
        with open(paths[-1], "wb") as f:
            f.write(d)
    errors = []

    def send(job):
        try:
            job()
        except Exception as e:  # reported below, on the main thread
            errors.append(e)
    jobs = [threading.Thread(target=send, args=(lambda: nodes[0].store_scu(paths),)),
            threading.Thread(target=send, args=(lambda: [nodes[1].upload(d) for d in burst[25:]],))]
    for j in jobs:
        j.start()
    for j in jobs:
        j.join()
    check(not errors, "sending the burst: %s" % errors)

    def all_done():
        rows = db("SELECT count(*) FROM quellmark_claims WHERE state = 'done' AND instance_id IN (%s)"
                  % ",".join("'%s'" % i for i in ids)).strip()
        return int(rows) == 50 and all(n.settled() for n in nodes)
    oh.wait_until(all_done, "both nodes to filter the burst")
    statuses = [n.status() for n in nodes]
    check(sum(s["done"] for s in statuses) == 50 and all(s["failed"] == 0 for s in statuses),
          "statuses: %s" % statuses)
    for n in nodes:
        pairs = check_exactly_once(n, ids)
    # Each derived instance on record before its upload, under the ID Orthanc
    # gave it, so that neither node claimed (or read) one of them.
    derived = {d for ds in pairs.values() for d in ds}
    recorded = set(db("SELECT instance_id FROM quellmark_derived").split())
    check(recorded == derived, "derived instances on record: %d of %d, %d unknown" % (
        len(recorded & derived), len(derived), len(recorded - derived)))
    claimed = set(db("SELECT instance_id FROM quellmark_claims").split())
    check(not claimed & derived, "derived instances claimed: %s" % sorted(claimed & derived)[:3])
    taken = db("SELECT node, attempts FROM quellmark_claims WHERE instance_id = '%s'" % ids[0]).strip()
    check(taken.split("|")[0] in ("node-a", "node-b") and taken.split("|")[1] == "2",
          "the dead node's claim: %s" % taken)
    print("filtered per node: %s" % {s["node"]: s["done"] for s in statuses})
    for n in nodes:
        check(password not in n.log(), n.name + " logged the database password")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--orthanc", default="/usr/sbin/Orthanc")
    parser.add_argument("--orthanc-plugins", default="/usr/share/orthanc/plugins")
    parser.add_argument("--storescu", default="storescu")
    parser.add_argument("--dciodvfy", default="dciodvfy")
    parser.add_argument("--postgres-bin", default="/usr/lib/postgresql/15/bin")
    parser.add_argument("--radiographs", required=True)
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    ARGS = parser.parse_args()
    case = globals().get("case_" + ARGS.case)
    if case is None:
        parser.error("unknown case " + ARGS.case)
    with oh.Harness(ARGS) as h:
        case(h)
    print("ok: " + ARGS.case)


if __name__ == "__main__":
    main()

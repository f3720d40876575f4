#!/usr/bin/python3
"""Integration tests of the Orthanc plugin against a real Orthanc.

  orthanc_test.py CASE --plugin SO --tool QUELLMARK --fixture FIXTURE ...

Each case starts its own servers (orthanc_harness) and checks what the
plugin stored against what `quellmark filter` makes of the same file."""

import argparse
import hashlib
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
    # The plugin's default is the sequence; the tool's is named for it.
    if "--method" not in options:
        options = ("--method", "sequence") + options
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
    node = h.node("select", {"StationNames": ["ROOM-1"], "DeviceSerialNumbers": ["SN-1", "SN-2"]}).start()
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
    check(first["Report"]["sequence"]["levels"][0]["code"] == 411, "report: %s" % first["Report"])
    check(first["Report"]["sequence"]["filtered"] is True, "report: %s" % first["Report"])
    compare_with_tool(node, scratch, source, first["ID"], dicom, (), new_series=False)
    again = node.json("POST", "/quellmark/instances/" + source, {})
    check(again["ID"] == first["ID"] and again["Status"] == "AlreadyStored",
          "the same derivation twice: %s then %s" % (first["ID"], again))

    overrides = [({"code": 1}, ("--code", "1")),
                 ({"levels": 2, "code": [411, 401]}, ("--levels", "2", "--code", "411,401")),
                 ({"method": "harmonic"}, ("--method", "harmonic"))]
    made = {first["ID"]}
    for body, options in overrides:
        answer = node.json("POST", "/quellmark/instances/" + source, body)
        check(answer["ID"] not in made, "override %s gave an existing instance" % body)
        made.add(answer["ID"])
        check(answer["Report"]["method"] == body.get("method", "sequence"), "report: %s" % answer["Report"])
        if "harmonic" in answer["Report"]:
            check(answer["Report"]["harmonic"]["found"], "harmonic report: %s" % answer["Report"]["harmonic"])
        else:
            check(answer["Report"]["levels"] == body.get("levels", 1), "report levels: %s" % answer["Report"])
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
    for body in ["not json", "[411]", "411", '{"codes": 411}', '{"code": 1000}', '{"code": -1}',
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
    node = h.node("bad").start()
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


def case_refuses_bad_configuration(h):
    """A wrong setting stops the server with the reason, never filters with defaults."""
    cases = [({"Code": 1000}, "Quellmark.Code"),
             ({"Levels": 2, "Code": [411, 401, 401]}, "3 codes for 2 levels"),
             ({"Modalities": "CR"}, "Quellmark.Modalities"),
             ({"Automatic": "yes"}, "Quellmark.Automatic"),
             ({"Colour": True}, "Quellmark.Colour is not a setting"),
             ({"DefectiveLines": {"SN-1": os.path.join(h.root, "missing.txt")}}, "cannot read"),
             ({"Claims": {"PasswordEnvironment": "QUELLMARK_UNSET_VARIABLE"}}, "QUELLMARK_UNSET_VARIABLE"),
             ({"Claims": {"Port": 0}}, "Quellmark.Claims.Port")]
    for i, (section, reason) in enumerate(cases):
        node = h.node("config-%d" % i, section)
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
    paused = h.node("restart", {"Automatic": False})
    paused.start()
    first = phantoms(h, 5, 256)
    ids = [paused.upload(d)["ID"] for d in first]
    oh.wait_until(lambda: paused.status()["queue"] == 5, "five instances queued")
    check(paused.status()["done"] == 0, "the paused node filtered")
    paused.stop()

    node = h.node("restart")  # same folder, filtering on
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
        nodes.append(h.node(name, {"NodeName": name, "PollSeconds": 0.2, "Claims": claims}, {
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
        rows = db("SELECT count(*) FROM quellmark_claims WHERE state = 'done'").strip()
        return int(rows) == 50 and all(n.settled() for n in nodes)
    oh.wait_until(all_done, "both nodes to filter the burst")
    statuses = [n.status() for n in nodes]
    check(sum(s["done"] for s in statuses) == 50 and all(s["failed"] == 0 for s in statuses),
          "statuses: %s" % statuses)
    for n in nodes:
        check_exactly_once(n, ids)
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
    ARGS = parser.parse_args()
    case = globals().get("case_" + ARGS.case)
    if case is None:
        parser.error("unknown case " + ARGS.case)
    with oh.Harness(ARGS) as h:
        case(h)
    print("ok: " + ARGS.case)


if __name__ == "__main__":
    main()

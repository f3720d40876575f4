#!/usr/bin/python3
"""Load benchmark of the Orthanc plugin (not a test): starts one Orthanc with
the plugin on loopback, sends COUNT grid phantoms over REST from a few
clients at once, and reports how many instances per minute were filtered
(first upload to the last derived instance stored) and the queue's peak.

  orthanc/bench/load.py --plugin build/orthanc/libquellmark_orthanc.so \
      --fixture build/orthanc/tests/quellmark_orthanc_fixture [--count 200] [--size 1024]
"""

import argparse
import subprocess
import os
import sys
import threading
import time

import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import orthanc_harness as oh  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--orthanc", default="/usr/sbin/Orthanc")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--clients", type=int, default=4)
    args = parser.parse_args()
    args.storescu, args.postgres_bin = "storescu", ""

    with oh.Harness(args) as h:
        path = os.path.join(h.root, "phantom.dcm")
        subprocess.run([args.fixture, "phantom", path, str(args.size)], check=True)
        burst = oh.clone_dicom(pydicom.dcmread(path), args.count)
        node = h.node("load", {"PollSeconds": 0.2}).start()

        chunks = [burst[i::args.clients] for i in range(args.clients)]
        start = time.monotonic()
        clients = [threading.Thread(target=lambda c=c: [node.upload(d) for d in c]) for c in chunks]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        sent = time.monotonic() - start
        status = oh.wait_until(lambda: (lambda s: s if s["done"] >= args.count else None)(node.status()),
                               "the burst to be filtered", seconds=3600, interval=0.05)
        elapsed = time.monotonic() - start
        node.wait_settled()
        print("%d instances of %d x %d, %d REST clients, one node" % (args.count, args.size, args.size,
                                                                      args.clients))
        print("  uploads done after   %.1f s" % sent)
        print("  all filtered after   %.1f s" % elapsed)
        print("  instances per minute %.0f" % (60.0 * args.count / elapsed))
        print("  queue peak           %d" % status["queuePeak"])
        print("  failed               %d" % status["failed"])


if __name__ == "__main__":
    main()

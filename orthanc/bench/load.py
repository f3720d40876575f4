#!/usr/bin/python3
"""Load benchmark of the Orthanc plugin (not a test). In one run, each on
loopback with servers of its own:

  ceiling   the same Orthanc without the plugin storing every source and a
            derived-sized file for each (what the plugin's work adds to it)
  one node  Orthanc (SQLite index) with the plugin
  pg one    one node with the plugin on a PostgreSQL index
  pg two    two nodes with the plugin on one PostgreSQL index, the burst
            split between them

Each sends COUNT grid phantoms over REST from a few clients at once and
reports instances per minute (first upload to the last derived instance
stored), and the ratios the figures are judged by.

  orthanc/bench/load.py --plugin build/orthanc/libquellmark_orthanc.so \\
      --fixture build/orthanc/tests/quellmark_orthanc_fixture [--count 200] [--size 2048] \\
      [--workers N] [--method harmonic|sequence] [--in-process] [--jobs N] [--no-postgres]
"""

import argparse
import hashlib
import os
import subprocess
import sys
import threading
import time

import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import orthanc_harness as oh  # noqa: E402


def send(nodes, burst, clients):
    """Uploads the burst from `clients` threads, spread over the nodes."""
    chunks = [burst[i::clients] for i in range(clients)]
    errors = []

    def run(i, chunk):
        try:
            for d in chunk:
                nodes[i % len(nodes)].upload(d)
        except Exception as e:  # reported by the caller
            errors.append(e)
    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(chunks)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise AssertionError("uploads failed: %s" % errors[:3])


def filtered(nodes, count):
    statuses = [n.status() for n in nodes]
    done = sum(s["done"] for s in statuses)
    failed = sum(s["failed"] for s in statuses)
    if failed:
        raise AssertionError("failed instances: %s" % statuses)
    return done >= count


def run_plugin(h, name, burst, args, nodes_extra=None, env=None, count_nodes=1):
    settings = {"PollSeconds": 0.2, "CopyWithoutGrid": True}
    if args.workers:
        settings["Workers"] = args.workers
    if args.method:
        settings["Method"] = args.method
    if args.in_process:
        settings["InProcess"] = True
    if args.jobs:
        settings["WorkerJobs"] = args.jobs
    nodes = []
    for i in range(count_nodes):
        own = dict(settings)
        extra = None
        if nodes_extra:
            own["NodeName"] = "%s-%d" % (name, i)
            extra = nodes_extra(i)
        nodes.append(h.node("%s-%d" % (name, i), own, extra).start(env))
    start = time.monotonic()
    send(nodes, burst, args.clients)
    oh.wait_until(lambda: filtered(nodes, len(burst)), name + " to filter the burst", seconds=3600, interval=0.05)
    elapsed = time.monotonic() - start
    for n in nodes:
        n.stop()
    return 60.0 * len(burst) / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--orthanc", default="/usr/sbin/Orthanc")
    parser.add_argument("--orthanc-plugins", default="/usr/share/orthanc/plugins")
    parser.add_argument("--postgres-bin", default="/usr/lib/postgresql/15/bin")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--workers", type=int, default=0, help="Quellmark.Workers (default: the plugin's)")
    parser.add_argument("--method", default="", help="Quellmark.Method (default: the plugin's)")
    parser.add_argument("--in-process", action="store_true", help="Quellmark.InProcess (no helper processes)")
    parser.add_argument("--jobs", type=int, default=0, help="Quellmark.WorkerJobs (default: the plugin's)")
    parser.add_argument("--no-postgres", action="store_true")
    args = parser.parse_args()
    args.storescu = "storescu"

    figures = {}
    with oh.Harness(args) as h:
        path = os.path.join(h.root, "phantom.dcm")
        subprocess.run([args.fixture, "phantom", path, str(args.size)], check=True)
        template = pydicom.dcmread(path)

        # The ceiling: sources and as many derived-sized files, no plugin.
        bare = h.node("bare", plugin=False).start()
        pairs = oh.clone_dicom(template, 2 * args.count)
        start = time.monotonic()
        send([bare], pairs, args.clients)
        figures["ceiling"] = 60.0 * args.count / (time.monotonic() - start)
        bare.stop()

        figures["one node"] = run_plugin(h, "one", oh.clone_dicom(template, args.count), args)

        if not args.no_postgres:
            password = "pw-" + hashlib.sha1(os.urandom(16)).hexdigest()[:16]
            pg = h.start_postgres(password)
            h.index_plugins = [os.path.join(args.orthanc_plugins, "libOrthancPostgreSQLIndex.so")]
            env = {"QUELLMARK_BENCH_PGPASSWORD": password}
            for label, count_nodes in (("pg one", 1), ("pg two", 2)):
                database = label.replace(" ", "_")
                pg.psql("CREATE DATABASE %s" % database)
                shared = os.path.join(h.root, database + "-storage")

                def extra(i, database=database, shared=shared):
                    return {"StorageDirectory": shared, "DatabaseServerIdentifier": "%s-%d" % (database, i),
                            "PostgreSQL": {"EnableIndex": True, "EnableStorage": False, "Host": "127.0.0.1",
                                           "Port": pg.port, "Database": database, "Username": "orthanc",
                                           "Password": password, "Lock": False, "IndexConnectionsCount": 4}}
                figures[label] = run_plugin(h, database, oh.clone_dicom(template, args.count), args,
                                            nodes_extra=extra, env=env, count_nodes=count_nodes)
            h.index_plugins = []

    print("%d instances of %d x %d, %d REST clients, workers %s, method %s, decoding %s" % (
        args.count, args.size, args.size, args.clients, args.workers or "default", args.method or "default",
        "in process" if args.in_process else "in helper processes, jobs each %s" % (args.jobs or "default")))
    for label, value in figures.items():
        print("  %-9s %7.0f instances/min" % (label, value))
    print("  one node / ceiling  %.2f" % (figures["one node"] / figures["ceiling"]))
    if "pg two" in figures:
        print("  pg two / pg one     %.2f" % (figures["pg two"] / figures["pg one"]))


if __name__ == "__main__":
    main()

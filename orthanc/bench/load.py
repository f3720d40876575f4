#!/usr/bin/python3
"""Load benchmark of the Orthanc plugin (not a test). In one run, each on
loopback with servers of its own:

  ceiling   the same Orthanc without the plugin storing every source and a
            derived-sized file for each (what the plugin's work adds to it)
  one node  Orthanc (SQLite index) with the plugin
  pg one    one node with the plugin on a PostgreSQL index
  pg two    two nodes with the plugin on one PostgreSQL index, the burst
            split between them
  pg pair   two nodes as pg two, but each on a database of its own (the same
            PostgreSQL server): nothing shared but the machine, so pg pair /
            pg one is what a second node can bring here at all, and pg two /
            pg pair what sharing the index and the claims costs

Each sends COUNT grid phantoms over REST from a few clients at once and
reports instances per minute (first upload to the last derived instance
stored), and the ratios the figures are judged by.

On one machine the nodes would share every core, and a second node would
add no processors of its own: each node (with its helper processes, which
inherit it) runs pinned to a processor set of its own, all of equal size,
the first node of each run on set A, the second on set B; PostgreSQL, the
REST clients and this script run on the processors left.

  orthanc/bench/load.py --plugin build/orthanc/libquellmark_orthanc.so \\
      --fixture build/orthanc/tests/quellmark_orthanc_fixture [--count 200] [--size 2048] \\
      [--workers N] [--method harmonic|sequence] [--in-process] [--jobs N] [--no-postgres] \\
      [--node-cpus N | --no-pin]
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


def cpu_sets(size):
    """Sets A and B of `size` processors each (default: a third of those this
    process may use) and the rest, or Nones without pinning."""
    cpus = sorted(os.sched_getaffinity(0))
    size = size or len(cpus) // 3
    if size < 1 or 2 * size >= len(cpus):
        raise SystemExit("two node sets of %d processors leave none of the %d for PostgreSQL and the clients"
                         % (size, len(cpus)))
    return [cpus[:size], cpus[size:2 * size]], cpus[2 * size:]


def spans(cpus):
    """[0, 1, 2, 5] as '0-2,5'."""
    out, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            out.append(str(start) if start == c else "%d-%d" % (start, c))
            start = None
    return ",".join(out)


def cpu_times():
    """{processor: (busy, total)} jiffies from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0].startswith("cpu") and fields[0] != "cpu":
                values = [int(v) for v in fields[1:]]
                idle = values[3] + values[4]  # idle, iowait
                out[int(fields[0][3:])] = (sum(values) - idle, sum(values))
    return out


def busy(before, after, cpus):
    """How busy `cpus` were between two cpu_times() (every process on them,
    this run's and any other's), as a percentage."""
    used = sum(after[c][0] - before[c][0] for c in cpus)
    total = sum(after[c][1] - before[c][1] for c in cpus)
    return 100.0 * used / total if total else 0.0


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
        nodes.append(h.node("%s-%d" % (name, i), own, extra, cpus=args.node_sets[i]).start(env))
    args.layout[name] = ["%s on %s, %d workers" % (n.name, spans(n.cpus) if n.cpus else "all processors",
                                                   n.status()["workers"]) for n in nodes]
    start, before = time.monotonic(), cpu_times()
    send(nodes, burst, args.clients)
    oh.wait_until(lambda: filtered(nodes, len(burst)), name + " to filter the burst", seconds=3600, interval=0.05)
    elapsed, after = time.monotonic() - start, cpu_times()
    for i, n in enumerate(nodes):
        status = n.status()
        args.layout[name][i] += ", filtered %d (%.2f s each)" % (status["done"], status["secondsPerInstance"])
        if n.cpus:
            args.layout[name][i] += ", its processors %.0f %% busy" % busy(before, after, n.cpus)
    if args.rest:
        args.layout[name].append("PostgreSQL and clients' processors %.0f %% busy" % busy(before, after, args.rest))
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
    parser.add_argument("--node-cpus", type=int, default=0,
                        help="processors of each node's own set (default: a third of those available)")
    parser.add_argument("--no-pin", action="store_true", help="every server on every processor")
    args = parser.parse_args()
    args.storescu = "storescu"
    args.layout = {}
    if args.no_pin:
        args.node_sets, rest = [None, None], None
    else:
        args.node_sets, rest = cpu_sets(args.node_cpus)
        # PostgreSQL, the fixture and the clients inherit this.
        os.sched_setaffinity(0, rest)
    args.rest = rest

    figures = {}
    with oh.Harness(args) as h:
        path = os.path.join(h.root, "phantom.dcm")
        subprocess.run([args.fixture, "phantom", path, str(args.size)], check=True)
        template = pydicom.dcmread(path)

        # The ceiling: sources and as many derived-sized files, no plugin.
        bare = h.node("bare", plugin=False, cpus=args.node_sets[0]).start()
        args.layout["bare"] = ["bare on %s, no plugin" % (spans(bare.cpus) if bare.cpus else "all processors")]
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
            for label, count_nodes, apart in (("pg one", 1, False), ("pg two", 2, False), ("pg pair", 2, True)):
                # apart: each node its own database and storage folder.
                names = ["%s_%d" % (label.replace(" ", "_"), i) if apart else label.replace(" ", "_")
                         for i in range(count_nodes)]
                for database in sorted(set(names)):
                    pg.psql("CREATE DATABASE %s" % database)

                def extra(i, names=names):
                    return {"StorageDirectory": os.path.join(h.root, names[i] + "-storage"),
                            "DatabaseServerIdentifier": "%s-%d" % (names[i], i),
                            "PostgreSQL": {"EnableIndex": True, "EnableStorage": False, "Host": "127.0.0.1",
                                           "Port": pg.port, "Database": names[i], "Username": "orthanc",
                                           "Password": password, "Lock": False, "IndexConnectionsCount": 4}}
                database = label.replace(" ", "_")
                figures[label] = run_plugin(h, database, oh.clone_dicom(template, args.count), args,
                                            nodes_extra=extra, env=env, count_nodes=count_nodes)
            h.index_plugins = []

    print("%d instances of %d x %d, %d REST clients, workers %s, method %s, decoding %s" % (
        args.count, args.size, args.size, args.clients, args.workers or "default", args.method or "default",
        "in process" if args.in_process else "in helper processes, jobs each %s" % (args.jobs or "default")))
    if rest:
        print("processors: node set A %s, node set B %s, PostgreSQL and clients %s" % (
            spans(args.node_sets[0]), spans(args.node_sets[1]), spans(rest)))
    for name, lines in args.layout.items():
        for line in lines:
            print("  " + line)
    for label, value in figures.items():
        print("  %-9s %7.0f instances/min" % (label, value))
    print("  one node / ceiling  %.2f" % (figures["one node"] / figures["ceiling"]))
    if "pg two" in figures:
        print("  pg two / pg one     %.2f" % (figures["pg two"] / figures["pg one"]))
        print("  pg pair / pg one    %.2f  (two nodes sharing nothing but the machine)"
              % (figures["pg pair"] / figures["pg one"]))
        print("  pg two / pg pair    %.2f  (what sharing the index and the claims costs)"
              % (figures["pg two"] / figures["pg pair"]))


if __name__ == "__main__":
    main()

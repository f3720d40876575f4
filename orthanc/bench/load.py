#!/usr/bin/python3
"""Load benchmark of the Orthanc plugin (not a test). In one run, each on
loopback with servers of its own:

  ceiling   the same Orthanc without the plugin, on every processor, storing
            every source and a derived-sized file for each (what the
            plugin's work adds to it)
  one all   Orthanc (SQLite index) with the plugin on every processor, the
            plugin's default workers (or --workers)
  one node  the same pinned to node set A
  pg one    one node with the plugin on a PostgreSQL index, on set A
  pg two    two nodes with the plugin on one PostgreSQL index, the burst
            split between them
  pg pair   two nodes as pg two, but each on a database of its own (the same
            PostgreSQL server): nothing shared but the machine, so pg pair /
            pg one is what a second node can bring here at all, and pg two /
            pg pair what sharing the index and the claims costs

Each sends COUNT grid phantoms over REST, from --clients clients per node
at once (a second node gets senders of its own, as a second host would get
modalities of its own), and reports instances per minute (first upload to
the last derived instance stored), and the ratios the figures are judged
by. Each node on PostgreSQL uses --index-connections connections to the
index (1 by default: on orthanc-postgresql 4.0 every stored instance
updates the same counter rows in a serializable transaction, so a node's
own concurrent stores collide, each collision costing Orthanc a back-off
of 100 ms and more; see docs/orthanc.md).

Scaling is measured as separate hosts would give it. On one machine two
nodes would share every core, and a second node would add no processors of
its own: each node (with its helper processes, which inherit it) runs
pinned to a processor set of its own, A or B, disjoint and of equal size
(by default as large as leaves 3 processors: 6 each on 15), with as many
workers as its set has processors; the one-node runs (but "one all") use
set A, so a second node doubles the processors. PostgreSQL, the REST
clients and this script run on the processors left. --repeat runs every
figure that many times, interleaved, and reports medians (the ratios taken
within each repetition).

  orthanc/bench/load.py --plugin build/orthanc/libquellmark_orthanc.so \\
      --fixture build/orthanc/tests/quellmark_orthanc_fixture [--count 200] [--size 2048] \\
      [--workers N] [--method harmonic|sequence] [--in-process] [--jobs N] [--no-postgres] \\
      [--node-cpus N] [--index-connections N] [--repeat N]
"""

import argparse
import hashlib
import os
import statistics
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


# Processors left to PostgreSQL, the REST clients and this script.
SHARED_CPUS = 3


def cpu_sets(size):
    """Sets A and B of `size` processors each (default: the most that leaves
    SHARED_CPUS of those this process may use) and the rest."""
    cpus = sorted(os.sched_getaffinity(0))
    size = size or (len(cpus) - SHARED_CPUS) // 2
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


def node_cpu_seconds(node):
    """Processor time used so far by a node's server and its helper
    processes (its session; ended helpers count through the server's
    children's times), so that its own work is told from anyone else's on
    the same processors."""
    leader = node.process.pid
    ticks = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # ended meanwhile
            continue
        # fields[0] is the state: session at 3, utime .. cstime at 11 .. 14.
        if int(fields[3]) == leader:
            ticks += int(fields[11]) + int(fields[12])
            if int(entry) == leader:
                ticks += int(fields[13]) + int(fields[14])
    return ticks / os.sysconf("SC_CLK_TCK")


class Counts:
    """What the PostgreSQL server did for a run, per instance of the burst:
    index transactions (Orthanc's PostgreSQL index opens each with SET
    TRANSACTION ... READ WRITE or READ ONLY), the plugin's claim
    statements, serialization failures (each one a back-off of 100 ms and
    more in Orthanc, which retries) and lock waits longer than the server's
    deadlock_timeout (log_lock_waits), from the server's statistics
    (pg_stat_statements) and its log. Counts, not times: they hardly depend
    on how loaded the machine is."""

    SETTINGS = {"shared_preload_libraries": "pg_stat_statements", "pg_stat_statements.track": "all",
                "pg_stat_statements.max": 10000, "log_lock_waits": "on", "deadlock_timeout": "5ms",
                "log_parameter_max_length_on_error": -1}

    def __init__(self, pg):
        self.pg = pg
        self.offset = 0
        self.tables = {}
        pg.psql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")

    def begin(self):
        self.pg.psql("SELECT pg_stat_statements_reset()")
        self.offset = os.path.getsize(self.pg.log_path())

    def end(self, label, databases, instances):
        names = ",".join("'%s'" % d for d in databases)  # the benchmark's own names
        rows = self.pg.psql("SELECT s.calls, regexp_replace(s.query, '\\s+', ' ', 'g') FROM pg_stat_statements s"
                            " JOIN pg_database d ON d.oid = s.dbid WHERE d.datname IN (%s)"
                            " ORDER BY s.calls DESC" % names)
        merged = {}  # the same statement in each database of the run, summed
        for line in rows.splitlines():
            calls, _, query = line.partition("|")
            merged[query] = merged.get(query, 0) + int(calls)
        statements = sorted(((c, q) for q, c in merged.items()), reverse=True)
        with open(self.pg.log_path(), errors="replace") as f:
            f.seek(self.offset)
            log = f.read()
        # The statement each failure and each wait was in (the log names it
        # on a STATEMENT line after the event).
        events, pending, failed = {}, None, []
        for line in log.splitlines():
            if "could not serialize" in line:
                pending = "failed"
            elif "still waiting for" in line:
                pending = "waited"
            elif pending == "failed" and "parameters:" in line and "$4 = '" in line:
                failed.append(line.split("$4 = '", 1)[1].split("'", 1)[0])  # CreateInstance's instance
            elif pending and "STATEMENT:" in line:
                key = "%s in %s" % (pending, " ".join(line.split("STATEMENT:", 1)[1].split())[:60])
                events[key] = events.get(key, 0) + 1
                pending = None
        # Which stores failed: the plugin's derived instances are on record.
        derived = set()
        for database in databases:
            try:
                derived |= set(self.pg.psql("SELECT instance_id FROM quellmark_derived", database).split())
            except subprocess.CalledProcessError:  # an older plugin, without the table
                pass
        if failed and derived:
            events["failed stores of derived instances"] = sum(1 for i in failed if i in derived)

        def calls(match):
            return sum(c for c, q in statements if match(q))
        table = {
            "index read-write transactions": calls(lambda q: "READ WRITE" in q),
            "index read-only transactions": calls(lambda q: "READ ONLY" in q),
            "rollbacks": calls(lambda q: q.strip().upper() == "ROLLBACK"),
            "claim statements": calls(lambda q: "quellmark_" in q),
            "serialization failures (back-offs)": log.count("could not serialize"),
            "lock waits > 5 ms": log.count("still waiting for"),
        }
        self.tables.setdefault(label, []).append((instances, table, statements[:40], events))

    def report(self):
        print("per instance of the burst (PostgreSQL's statistics and log):")
        for label, runs in self.tables.items():
            for instances, table, top, events in runs:
                print("  %s (%d instances): %s" % (label, instances, ", ".join(
                    "%s %.2f" % (k, v / instances) for k, v in table.items())))
                for key, n in sorted(events.items(), key=lambda e: -e[1]):
                    print("      %6.2f  %s" % (n / instances, key))
                for c, q in top:
                    print("      %6.2f  %s" % (c / instances, q[:110]))


def run_plugin(h, name, burst, args, sets, nodes_extra=None, env=None, databases=()):
    """One figure: len(sets) nodes, node i pinned to sets[i] (None: every
    processor), the burst split between them."""
    settings = {"PollSeconds": 0.2, "CopyWithoutGrid": True}
    if args.method:
        settings["Method"] = args.method
    if args.in_process:
        settings["InProcess"] = True
    if args.jobs:
        settings["WorkerJobs"] = args.jobs
    nodes = []
    for i, cpus in enumerate(sets):
        own = dict(settings)
        # A pinned node gets a worker per processor of its set; one on every
        # processor the plugin's default, so that figure is the shipped one.
        if args.workers:
            own["Workers"] = args.workers
        elif cpus:
            own["Workers"] = len(cpus)
        extra = None
        if nodes_extra:
            own["NodeName"] = "%s-%d" % (name, i)
            extra = nodes_extra(i)
        nodes.append(h.node("%s-%d" % (name, i), own, extra, cpus=cpus or args.all_cpus).start(env))
    layout = ["%s on %s, %d workers" % (n.name, spans(n.cpus), n.status()["workers"]) for n in nodes]
    if args.counts and databases:
        args.counts.begin()
    start, before = time.monotonic(), cpu_times()
    own = [node_cpu_seconds(n) for n in nodes]
    # Clients per node, so that a second node gets senders of its own, as a
    # second host would get modalities of its own.
    send(nodes, burst, args.clients * len(nodes))
    uploaded = time.monotonic() - start
    oh.wait_until(lambda: filtered(nodes, len(burst)), name + " to filter the burst", seconds=3600, interval=0.05)
    elapsed, after = time.monotonic() - start, cpu_times()
    if args.counts and databases:
        args.counts.end(args.label, databases, len(burst))
    taken = []  # the share of each node's processors other processes took
    for i, n in enumerate(nodes):
        status = n.status()
        used = node_cpu_seconds(n) - own[i]
        taken.append(max(0.0, busy(before, after, n.cpus) / 100.0 - used / (elapsed * len(n.cpus))))
        layout[i] += (", filtered %d (%.2f s each), claimed elsewhere %d, its processors %.0f %% busy"
                      " (its own work %.0f %%, %.2f processor-s per instance it filtered)") % (
            status["done"], status["secondsPerInstance"], status["claimedElsewhere"],
            busy(before, after, n.cpus), 100.0 * used / (elapsed * len(n.cpus)), used / max(1, status["done"]))
    layout.append("uploads done after %.1f of %.1f s; PostgreSQL and clients' processors %.0f %% busy"
                  % (uploaded, elapsed, busy(before, after, args.rest)))
    for n in nodes:
        n.stop()
    args.layout.setdefault(name, []).append(layout)
    rate = 60.0 * len(burst) / elapsed
    # As if the nodes had had their processors to themselves: the time
    # others took is discounted (time a node's processors sat idle is not).
    args.adjusted.setdefault(args.label, []).append(rate / max(0.05, 1.0 - statistics.mean(taken)))
    return rate


def postgres_runs(h, template, args, pg, password, figures):
    """pg one, pg two and pg pair, each on fresh databases."""
    env = {"QUELLMARK_BENCH_PGPASSWORD": password}
    runs = (("pg one", [args.node_sets[0]], False), ("pg two", args.node_sets, False),
            ("pg pair", args.node_sets, True))
    for label, sets, apart in runs:
        args.round += 1
        # apart: each node its own database and storage folder.
        base = "%s_%d" % (label.replace(" ", "_"), args.round)
        names = ["%s_%d" % (base, i) if apart else base for i in range(len(sets))]
        for database in sorted(set(names)):
            pg.psql("CREATE DATABASE %s" % database)

        def extra(i, names=names):
            return {"StorageDirectory": os.path.join(h.root, names[i] + "-storage"),
                    "DatabaseServerIdentifier": "%s-%d" % (names[i], i),
                    "PostgreSQL": {"EnableIndex": True, "EnableStorage": False, "Host": "127.0.0.1",
                                   "Port": pg.port, "Database": names[i], "Username": "orthanc",
                                   "Password": password, "Lock": False,
                                   "IndexConnectionsCount": args.index_connections}}
        args.label = label
        figures.setdefault(label, []).append(
            run_plugin(h, base, oh.clone_dicom(template, args.count), args, sets, nodes_extra=extra, env=env,
                       databases=sorted(set(names))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--orthanc", default="/usr/sbin/Orthanc")
    parser.add_argument("--orthanc-plugins", default="/usr/share/orthanc/plugins")
    parser.add_argument("--postgres-bin", default="/usr/lib/postgresql/15/bin")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--clients", type=int, default=4, help="REST clients per node")
    parser.add_argument("--workers", type=int, default=0,
                        help="Quellmark.Workers (default: a pinned node's processor count; the plugin's on all)")
    parser.add_argument("--method", default="", help="Quellmark.Method (default: the plugin's)")
    parser.add_argument("--in-process", action="store_true", help="Quellmark.InProcess (no helper processes)")
    parser.add_argument("--jobs", type=int, default=0, help="Quellmark.WorkerJobs (default: the plugin's)")
    parser.add_argument("--index-connections", type=int, default=1,
                        help="PostgreSQL.IndexConnectionsCount of each node (default 1: see docs/orthanc.md)")
    parser.add_argument("--no-postgres", action="store_true")
    parser.add_argument("--node-cpus", type=int, default=0,
                        help="processors of each node's own set (default: all but %d, halved)" % SHARED_CPUS)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--counts", action="store_true",
                        help="only the PostgreSQL runs, with per-instance counts of index transactions, claim"
                             " statements, serialization failures and lock waits")
    args = parser.parse_args()
    args.storescu = "storescu"
    args.layout = {}
    args.adjusted = {}
    args.round = 0
    args.all_cpus = sorted(os.sched_getaffinity(0))
    args.node_sets, args.rest = cpu_sets(args.node_cpus)
    # PostgreSQL, the fixture and the clients inherit this.
    os.sched_setaffinity(0, args.rest)

    figures = {}
    with oh.Harness(args) as h:
        path = os.path.join(h.root, "phantom.dcm")
        subprocess.run([args.fixture, "phantom", path, str(args.size)], check=True)
        template = pydicom.dcmread(path)
        pg, password = None, None
        if not args.no_postgres:
            password = "pw-" + hashlib.sha1(os.urandom(16)).hexdigest()[:16]
            pg = h.start_postgres(password, Counts.SETTINGS if args.counts else None)
        elif args.counts:
            raise SystemExit("--counts needs PostgreSQL")
        args.counts = Counts(pg) if args.counts else None

        for _ in range(args.repeat):
            if args.counts:
                h.index_plugins = [os.path.join(args.orthanc_plugins, "libOrthancPostgreSQLIndex.so")]
                postgres_runs(h, template, args, pg, password, figures)
                h.index_plugins = []
                continue
            # The ceiling: sources and as many derived-sized files, no plugin.
            bare = h.node("bare-%d" % len(h.nodes), plugin=False, cpus=args.all_cpus).start()
            pairs = oh.clone_dicom(template, 2 * args.count)
            start = time.monotonic()
            send([bare], pairs, args.clients)
            figures.setdefault("ceiling", []).append(60.0 * args.count / (time.monotonic() - start))
            bare.stop()

            # Fresh folders (an index of its own) for every run.
            args.round += 1
            args.label = "one all"
            figures.setdefault("one all", []).append(
                run_plugin(h, "all_%d" % args.round, oh.clone_dicom(template, args.count), args, [None]))
            args.label = "one node"
            figures.setdefault("one node", []).append(
                run_plugin(h, "one_%d" % args.round, oh.clone_dicom(template, args.count), args,
                           [args.node_sets[0]]))
            if pg:
                h.index_plugins = [os.path.join(args.orthanc_plugins, "libOrthancPostgreSQLIndex.so")]
                postgres_runs(h, template, args, pg, password, figures)
                h.index_plugins = []

    print("%d instances of %d x %d, %d REST clients per node, workers %s, method %s, decoding %s, %d repetition(s)" % (
        args.count, args.size, args.size, args.clients,
        args.workers or "a pinned node's processor count (the plugin's default on all)",
        args.method or "default",
        "in process" if args.in_process else "in helper processes, jobs each %s" % (args.jobs or "default"),
        args.repeat))
    print("processors: node set A %s, node set B %s, PostgreSQL and clients %s; ceiling and 'one all' on all %s" % (
        spans(args.node_sets[0]), spans(args.node_sets[1]), spans(args.rest), spans(args.all_cpus)))
    for name, runs in args.layout.items():
        for layout in runs:
            for line in layout:
                print("  " + line)

    def median(label):
        return statistics.median(figures[label])

    def ratio(a, b, table=figures):
        values = [x / y for x, y in zip(table[a], table[b])]
        return "%.2f (%s)" % (statistics.median(values), " ".join("%.2f" % v for v in values))

    for label, values in figures.items():
        print("  %-9s %7.0f instances/min  (%s)" % (label, median(label), " ".join("%.0f" % v for v in values)))
    if "one all" in figures:
        print("  one all / ceiling   " + ratio("one all", "ceiling"))
    if "pg two" in figures:
        print("  pg two / pg one     %s  (two nodes on one index, each on a set of its own, against one on set A)"
              % ratio("pg two", "pg one"))
        print("  pg pair / pg one    %s  (two nodes sharing nothing but the machine)" % ratio("pg pair", "pg one"))
        print("  pg two / pg pair    %s  (what sharing the index and the claims costs)" % ratio("pg two", "pg pair"))
        # Other people's processes on a shared machine land on the node sets
        # more when two nodes leave them fewer idle processors.
        print("  the same with the processor time other processes took from the node sets discounted:")
        print("  pg two / pg one     %s" % ratio("pg two", "pg one", args.adjusted))
        print("  pg pair / pg one    %s" % ratio("pg pair", "pg one", args.adjusted))
    if args.counts:
        args.counts.report()


if __name__ == "__main__":
    main()

"""Servers for the plugin's tests and benchmark: Orthanc nodes with the plugin
and a PostgreSQL cluster, each on loopback, on free ports, in a scratch
folder, stopped (and their folders removed) when the harness closes, also on
failure. Standard library only (urllib, subprocess)."""

import copy
import io
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

STARTUP_SECONDS = 60    # readiness waits: generous bounds, never measurements
SETTLE_SECONDS = 150


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, seconds=SETTLE_SECONDS, interval=0.2):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(interval)


class HttpError(Exception):
    def __init__(self, status, body):
        super().__init__("HTTP %d: %s" % (status, body[:300]))
        self.status = status
        self.body = body


class Node:
    """One Orthanc server with the plugin."""

    def __init__(self, harness, name, quellmark=None, extra=None, files=None, plugin=True, cpus=None):
        self.harness = harness
        # The processors the server and its helper processes run on (they
        # inherit it); None: wherever the caller may run.
        self.cpus = sorted(cpus) if cpus else None
        self.name = name
        self.folder = os.path.join(harness.root, name)
        os.makedirs(self.folder, exist_ok=True)
        self.http_port = free_port()
        self.dicom_port = free_port()
        self.aet = ("QM" + name.upper().replace("-", ""))[:16]
        # quellmark None: no "Quellmark" section in Orthanc's own file (it
        # comes from one of `files`, written beside it in a configuration
        # folder that Orthanc is given instead of the file).
        self.quellmark = None if quellmark is None and files else dict(quellmark or {})
        self.extra = dict(extra or {})
        self.files = dict(files or {})
        self.plugin = plugin  # False: the same server without quellmark (benchmarks)
        self.process = None
        self.log_path = os.path.join(self.folder, "orthanc.log")
        self.url = "http://127.0.0.1:%d" % self.http_port

    def configuration(self):
        storage = self.extra.pop("StorageDirectory", os.path.join(self.folder, "storage"))
        config = {
            "Name": self.name,
            "StorageDirectory": storage,
            "IndexDirectory": os.path.join(self.folder, "index"),
            "TemporaryDirectory": os.path.join(self.folder, "tmp"),
            "HttpPort": self.http_port,
            "DicomPort": self.dicom_port,
            "DicomAet": self.aet,
            # Orthanc 1.10 binds every interface: it answers loopback only.
            "RemoteAccessAllowed": False,
            "AuthenticationEnabled": False,
            "DicomAlwaysAllowStore": False,
            "DicomCheckModalityHost": True,
            "DicomModalities": {"test": ["QMTEST", "127.0.0.1", 104]},
            "DicomCheckCalledAet": True,
            "SaveJobs": False,
            "StableAge": 3600,
            "HttpTimeout": 60,
            "Plugins": ([self.harness.plugin] if self.plugin else []) + self.harness.extra_plugins(self),
        }
        if self.quellmark is not None:
            config["Quellmark"] = self.quellmark
        config.update(self.extra)
        self.extra["StorageDirectory"] = storage
        return config

    def start(self, env=None):
        os.makedirs(os.path.join(self.folder, "tmp"), exist_ok=True)
        path = os.path.join(self.folder, "orthanc.json")
        if self.files:
            path = os.path.join(self.folder, "configuration")
            os.makedirs(path, exist_ok=True)
            for name, text in self.files.items():
                with open(os.path.join(path, name), "w") as f:
                    f.write(text)
            with open(os.path.join(path, "orthanc.json"), "w") as f:
                json.dump(self.configuration(), f, indent=2)
        else:
            with open(path, "w") as f:
                json.dump(self.configuration(), f, indent=2)
        log = open(self.log_path, "ab")
        environment = dict(os.environ)
        environment.update(env or {})
        environment["TMPDIR"] = os.path.join(self.folder, "tmp")
        cpus = self.cpus
        self.process = subprocess.Popen([self.harness.orthanc, "--verbose", path], stdout=log,
                                        stderr=subprocess.STDOUT, env=environment,
                                        start_new_session=True,
                                        preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        log.close()

        def ready():
            if self.process.poll() is not None:
                raise AssertionError("%s exited with %d:\n%s" % (self.name, self.process.returncode, self.log_tail()))
            try:
                return self.json("GET", "/quellmark/status" if self.plugin else "/system")
            except (OSError, HttpError):
                return None
        wait_until(ready, self.name + " to answer", STARTUP_SECONDS)
        return self

    def wait_exit(self, seconds):
        """The server's exit status once it has ended by itself, else None."""
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def metrics(self):
        """Orthanc's Prometheus figures as {name: value}."""
        text = self.request("GET", "/tools/metrics-prometheus")[1].decode()
        return {line.split()[0]: float(line.split()[1]) for line in text.splitlines()
                if line and not line.startswith("#")}

    def stop(self, kill=False):
        if not self.process or self.process.poll() is not None:
            self.process = None
            return
        try:
            os.killpg(self.process.pid, signal.SIGKILL if kill else signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process = None

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def log_tail(self, lines=40):
        return "\n".join(self.log().splitlines()[-lines:])

    # REST
    def request(self, method, path, body=None, content_type="application/json"):
        data = body if body is None or isinstance(body, bytes) else body.encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", content_type)
        try:
            with urllib.request.urlopen(req, timeout=120) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as e:
            raise HttpError(e.code, e.read().decode(errors="replace")) from None

    def json(self, method, path, body=None):
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        return json.loads(self.request(method, path, body)[1])

    def status(self):
        return self.json("GET", "/quellmark/status")

    def upload(self, dicom):
        return self.json("POST", "/instances", dicom)

    def store_scu(self, paths, proposals=()):
        """Sends files over DICOM (C-STORE) with dcmtk's storescu; proposals
        name a compressed transfer syntax to offer (-xv JPEG 2000 lossless ...)."""
        for start in range(0, len(paths), 40):
            run = subprocess.run([self.harness.storescu, "--required"] + list(proposals) +
                                 ["-aet", "QMTEST", "-aec", self.aet, "127.0.0.1",
                                  str(self.dicom_port)] + paths[start:start + 40],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if run.returncode != 0:
                raise AssertionError("storescu to %s failed:\n%s" % (self.name, run.stdout))

    def settled(self):
        """The worker has read the whole changes log and has nothing queued."""
        status = self.status()
        last = self.json("GET", "/changes?last")["Last"]
        return status if status["queue"] == 0 and status["cursor"] >= last else None

    def wait_settled(self):
        return wait_until(self.settled, self.name + " to filter everything queued")


class Postgres:
    """A PostgreSQL cluster of its own, run as an unprivileged user."""

    def __init__(self, harness, password, settings=None):
        self.harness = harness
        # Extra server settings (name -> value), as postgres -c takes them.
        self.settings = dict(settings or {})
        self.folder = os.path.join(harness.root, "postgres")
        self.port = free_port()
        self.password = password
        self.bin = harness.postgres_bin
        self.process = None
        self.user = None
        if os.geteuid() == 0:
            # The server refuses to run as root: it runs as 'postgres'.
            self.user = "postgres"
            entry = pwd.getpwnam(self.user)
            os.makedirs(self.folder)
            os.chown(self.folder, entry.pw_uid, entry.pw_gid)
            os.chown(harness.root, entry.pw_uid, -1)
        else:
            os.makedirs(self.folder)

    def command(self, args):
        return (["runuser", "-u", self.user, "--"] if self.user else []) + args

    def start(self):
        data = os.path.join(self.folder, "data")
        pwfile = os.path.join(self.folder, "pw")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        if self.user:
            entry = pwd.getpwnam(self.user)
            os.chown(pwfile, entry.pw_uid, entry.pw_gid)
        os.chmod(pwfile, 0o600)
        subprocess.run(self.command([os.path.join(self.bin, "initdb"), "-D", data, "-U", "orthanc",
                                     "--pwfile", pwfile, "-A", "scram-sha-256", "-E", "UTF8", "--no-sync"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        log = open(os.path.join(self.folder, "postgres.log"), "ab")
        self.process = subprocess.Popen(
            self.command([os.path.join(self.bin, "postgres"), "-D", data, "-p", str(self.port),
                          "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + self.folder,
                          "-c", "fsync=off", "-c", "max_connections=60"] +
                         [a for k, v in sorted(self.settings.items()) for a in ("-c", "%s=%s" % (k, v))]),
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()

        def ready():
            if self.process.poll() is not None:
                raise AssertionError("postgres exited: " + open(os.path.join(self.folder, "postgres.log")).read())
            return subprocess.run([os.path.join(self.bin, "pg_isready"), "-h", "127.0.0.1", "-p",
                                   str(self.port)], stdout=subprocess.DEVNULL).returncode == 0
        wait_until(ready, "postgres to accept connections", STARTUP_SECONDS)
        return self

    def psql(self, sql, database="postgres"):
        env = dict(os.environ, PGPASSWORD=self.password)
        out = subprocess.run([os.path.join(self.bin, "psql"), "-h", "127.0.0.1", "-p", str(self.port), "-U",
                              "orthanc", "-d", database, "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
                             env=env, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return out.stdout

    def log_path(self):
        return os.path.join(self.folder, "postgres.log")

    def stop(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)  # fast shutdown
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process = None


class Browser:
    """Debian's chromium, headless, driven through chromedriver's WebDriver
    protocol over HTTP on loopback (urllib only)."""

    def __init__(self, harness, chromedriver, chromium):
        self.folder = os.path.join(harness.root, "browser")
        os.makedirs(self.folder)
        self.port = free_port()
        log = open(os.path.join(self.folder, "chromedriver.log"), "ab")
        self.process = subprocess.Popen([chromedriver, "--port=%d" % self.port], stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.session = None
        # Chromium's sandbox cannot start as root; as anyone else it stays on.
        args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,2000",
                "--user-data-dir=" + os.path.join(self.folder, "profile")]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        capabilities = {"alwaysMatch": {"goog:chromeOptions": {"binary": chromium, "args": args}}}
        self.session = wait_until(lambda: self._try_session(capabilities), "chromedriver to start",
                                  STARTUP_SECONDS, 0.2)

    def _try_session(self, capabilities):
        if self.process.poll() is not None:
            raise AssertionError("chromedriver exited with %d" % self.process.returncode)
        try:
            return self.call("POST", "/session", {"capabilities": capabilities})["sessionId"]
        except OSError:
            return None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method)
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=120) as reply:
                return json.loads(reply.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, e.read()[:500])) from None

    def go(self, url):
        self.call("POST", "/session/%s/url" % self.session, {"url": url})

    def run(self, script, *args):
        return self.call("POST", "/session/%s/execute/sync" % self.session, {"script": script, "args": list(args)})

    def wait(self, script, what, *args):
        return wait_until(lambda: self.run(script, *args), what, SETTLE_SECONDS, 0.2)

    def click(self, css):
        """A real click (the browser's own input events), on the first match."""
        element = self.call("POST", "/session/%s/element" % self.session, {"using": "css selector", "value": css})
        key = next(iter(element))
        self.call("POST", "/session/%s/element/%s/click" % (self.session, element[key]), {})

    def close(self):
        if self.session:
            try:
                self.call("DELETE", "/session/" + self.session)
            except (OSError, AssertionError):
                pass
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


class Harness:
    """Owns a scratch folder and everything started in it."""

    def __init__(self, args):
        self.plugin = os.path.abspath(args.plugin)
        self.orthanc = args.orthanc
        self.storescu = args.storescu
        self.postgres_bin = args.postgres_bin
        self.root = tempfile.mkdtemp(prefix="quellmark-orthanc-test-")
        os.chmod(self.root, 0o755)
        self.nodes = []
        self.postgres = None
        self.browsers = []
        self.chromedriver = getattr(args, "chromedriver", "chromedriver")
        self.chromium = getattr(args, "chromium", "chromium")
        self.index_plugins = []

    def extra_plugins(self, node):
        return list(self.index_plugins)

    def node(self, name, quellmark=None, extra=None, files=None, plugin=True, cpus=None):
        n = Node(self, name, quellmark, extra, files, plugin, cpus)
        self.nodes.append(n)
        return n

    def browser(self):
        b = Browser(self, self.chromedriver, self.chromium)
        self.browsers.append(b)
        return b

    def start_postgres(self, password, settings=None):
        self.postgres = Postgres(self, password, settings).start()
        return self.postgres

    def close(self, keep=False):
        for b in self.browsers:
            b.close()
        for n in self.nodes:
            n.stop()
        if self.postgres:
            self.postgres.stop()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None:
            for n in self.nodes:
                if os.path.exists(n.log_path):
                    print("---- %s log (tail) ----\n%s" % (n.name, n.log_tail(60)))
        self.close()
        return False


def clone_dicom(template, count, fresh_study=True, **tags):
    """count copies of a pydicom dataset with new UIDs, as file bytes."""
    import pydicom.uid
    out = []
    for i in range(count):
        ds = copy.deepcopy(template)
        ds.SOPInstanceUID = pydicom.uid.generate_uid()
        ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
        if fresh_study:
            ds.StudyInstanceUID = pydicom.uid.generate_uid()
            ds.SeriesInstanceUID = pydicom.uid.generate_uid()
        ds.InstanceNumber = i + 1
        for key, value in tags.items():
            setattr(ds, key, value)
        buffer = io.BytesIO()
        ds.save_as(buffer, write_like_original=False)
        out.append(buffer.getvalue())
    return out

"""Shared fixtures of the black-box suites: the built binary started in a
temporary working directory (or several, as the relays of one cluster),
a test certificate authority, recording HTTP(S) peers and throwaway
PostgreSQL servers, all on loopback."""

import contextlib
import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from pg import ThrowawayPostgres, remove_private, start_private

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("KESTRIX_BIN", ROOT / "build" / "kestrix-msg"))


def pytest_addoption(parser):
    parser.addoption("--run-slow", action="store_true", help="also run tests marked slow")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes minutes; run with --run-slow")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--run-slow"):
        return
    skip = pytest.mark.skip(reason="slow test: pass --run-slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


# Seconds any wait for an event may take: plenty for what comes at once on an
# idle machine, so that a busy one passes too. Waits end as soon as the
# event has come.
PATIENCE = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=PATIENCE, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class Service:
    """One run of the binary in its own working directory."""

    def __init__(self, workdir, settings=None, env=None, wrapper=None, port=None, console=None):
        """`console`: a file descriptor for the service's standard output;
        by default a pipe that the test reads (`stdout`)."""
        self.workdir = pathlib.Path(workdir)
        self.port = port if port is not None else free_port()
        self.settings = dict(settings or {})
        self.settings.setdefault("msgPort", str(self.port))
        self.env = env
        self.wrapper = list(wrapper or [])
        self.console = console
        self.proc = None
        self._out = bytearray()
        self._err = bytearray()
        self._threads = []

    def write_settings(self, text=None):
        conf = self.workdir / "config"
        conf.mkdir(parents=True, exist_ok=True)
        if text is None:
            text = "".join(f"{k}={v}\n" for k, v in self.settings.items())
        data = text.encode() if isinstance(text, str) else text
        (conf / "application.properties").write_bytes(data)

    def start(self, write_settings=True, wait=True):
        if write_settings:
            self.write_settings()
        env = dict(os.environ)
        env.update(self.env or {})
        self.proc = subprocess.Popen(
            self.wrapper + [str(BIN)], cwd=self.workdir, env=env,
            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
            stdout=subprocess.PIPE if self.console is None else self.console)
        for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            if stream is None:
                continue
            t = threading.Thread(target=self._drain, args=(stream, sink), daemon=True)
            t.start()
            self._threads.append(t)
        if wait:
            assert wait_until(self.accepting), f"not listening; console:\n{self.stdout}{self.stderr}"
        return self

    @staticmethod
    def _drain(stream, sink):
        for chunk in iter(lambda: stream.read1(65536), b""):
            sink.extend(chunk)

    def accepting(self):
        """Whether the intake answers. A bound port alone is not enough: the
        service opens it first and serves once the rest of its start-up (the
        spool, the scheduled jobs, the admin port) is done. "OPTIONS *" is
        answered without reaching the alert handler."""
        if self.proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                return s.recv(16).startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    @property
    def stdout(self):
        return bytes(self._out).decode("utf-8", "replace")

    @property
    def stderr(self):
        return bytes(self._err).decode("utf-8", "replace")

    def pause(self):
        """Stops the service with SIGSTOP and returns once every one of its
        threads stands still: the kernel stops a process's threads one
        after another, and on a busy machine a thread may go on for a while
        after the signal was sent."""
        os.kill(self.proc.pid, signal.SIGSTOP)
        assert wait_until(self._stopped, interval=0.001), "the service did not stop on SIGSTOP"

    def _stopped(self):
        states = []
        for tid in self.thread_ids():
            with contextlib.suppress(FileNotFoundError):
                status = pathlib.Path(f"/proc/{self.proc.pid}/task/{tid}/status").read_text()
                states.append(re.search(r"^State:\s+(\S)", status, re.M).group(1))
        return all(state in "tT" for state in states)

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def thread_ids(self):
        """The IDs of the running service's threads."""
        return set(os.listdir(f"/proc/{self.proc.pid}/task"))

    def log_files(self):
        return sorted((self.workdir / "log").glob("*.log"))

    def log_text(self):
        return "".join(p.read_bytes().decode("utf-8", "replace") for p in self.log_files())

    def wait_for(self, pattern, timeout=PATIENCE, count=1):
        """Waits until `pattern` (a regex) matches `count` times on the console."""
        rx = re.compile(pattern)
        ok = wait_until(lambda: len(rx.findall(self.stdout)) >= count, timeout)
        assert ok, f"no {pattern!r} x{count} within {timeout}s; console:\n{self.stdout}"
        return rx.findall(self.stdout)

    def wait_exit(self, timeout=PATIENCE):
        rc = self.proc.wait(timeout)
        for t in self._threads:
            t.join(PATIENCE)
        return rc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(PATIENCE)
        for t in self._threads:
            t.join(PATIENCE)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"


def stop_and_check(started):
    """Stops the services; a build with sanitizers reports on standard
    error, and any report fails the test, even one that came after the
    test's own checks."""
    for svc in started:
        svc.stop()
    for svc in started:
        for mark in ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"):
            assert mark not in svc.stderr, svc.stderr


@pytest.fixture
def service(tmp_path):
    """Factory: service(settings, env=..., wrapper=...) gives a started Service."""
    started = []

    def make(settings=None, start=True, **kwargs):
        svc = Service(tmp_path, settings, **kwargs)
        started.append(svc)
        return svc.start() if start else svc

    yield make
    stop_and_check(started)


@pytest.fixture
def relays(tmp_path):
    """Factory: relays(settings, count=2, admin=False, start=True, env=...)
    gives `count` Services of one cluster, started one after the other:
    each in a working directory of its own (tmp_path/"a", tmp_path/"b",
    ...) with its own intake port and the same settings plus clusterNode
    set to that name. With admin=True each gets an admin port of its own
    too (settings["adminPort"]). A second call goes on with "c"."""
    started = []

    def make(settings=None, count=2, admin=False, start=True, **kwargs):
        made = []
        for _ in range(count):
            node = chr(ord("a") + len(started))
            own = {**(settings or {}), "clusterNode": node}
            if admin:
                own["adminPort"] = str(free_port())
            svc = Service(tmp_path / node, own, **kwargs)
            started.append(svc)
            made.append(svc)
        if not start:
            return made
        for svc in made:
            svc.start()
            if admin:
                svc.wait_for("admin port listening on")
        return made

    yield make
    stop_and_check(started)


@pytest.fixture(scope="session")
def postgres():
    """The PostgreSQL server of this worker's tests: the one the test
    command started (KESTRIX_TEST_DATABASE) when it is set, else one of this
    session's own. Each test makes its own database in it with
    create_database()."""
    uri = os.environ.get("KESTRIX_TEST_DATABASE")
    if uri:
        yield ThrowawayPostgres.at(uri)
        return
    pg = start_private()
    yield pg
    remove_private(pg)


@pytest.fixture
def private_postgres():
    """Factory: private_postgres(durable=False) gives a started server of
    the test's own, for a test that stops or restarts it; stopped and
    removed at the end."""
    started = []

    def make(durable=False):
        pg = start_private(durable)
        started.append(pg)
        return pg

    yield make
    for pg in started:
        remove_private(pg)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A test CA with a server certificate for localhost, 127.0.0.1 and ::1,
    and a self-signed certificate for the same names that no CA vouches for."""
    d = tmp_path_factory.mktemp("ca")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Kestrix Test CA",
             "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    (d / "san.ext").write_text(
        "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
             "-keyout", "server.key", "-out", "server.csr", cwd=d)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-days", "30", "-extfile", "san.ext", "-out", "server.pem", cwd=d)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", "rogue.key", "-out", "rogue.pem", cwd=d)
    return {
        "ca": str(d / "ca.pem"),
        "cert": str(d / "server.pem"), "key": str(d / "server.key"),
        "rogue_cert": str(d / "rogue.pem"), "rogue_key": str(d / "rogue.key"),
    }


def server_ssl_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx

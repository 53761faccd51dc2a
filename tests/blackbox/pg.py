"""Throwaway PostgreSQL servers for the black-box suites, through
scripts/throwaway-postgres.sh, and queries through the `psql` client."""

import glob
import pathlib
import re
import shutil
import subprocess
import tempfile
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "throwaway-postgres.sh"

# Seconds the script and a query may take: plenty for a busy machine.
PATIENCE = 120

# The version of the cluster's tables that this build writes.
SCHEMA_VERSION = 3

# Separates the columns of a row in psql's output: a byte no test value holds.
FIELD_SEPARATOR = "\x1f"


def _bin_dir():
    dirs = glob.glob("/usr/lib/postgresql/*/bin")
    if not dirs:
        raise RuntimeError("no PostgreSQL under /usr/lib/postgresql (apt-get install postgresql)")
    return max(dirs, key=lambda d: int(pathlib.Path(d).parent.name))


PSQL = str(pathlib.Path(_bin_dir()) / "psql")

URI = re.compile(r"^(postgresql://[^/?]*)(?:/[^?]*)?(\?.*)?$")


def make_temp_dir():
    """A fresh directory under /tmp that the server's user can reach once
    the script gives it to that user (pytest's own are private to root)."""
    return pathlib.Path(tempfile.mkdtemp(prefix="kestrix-pg-", dir="/tmp"))


class ThrowawayPostgres:
    """One server: started and stopped here when it runs in `dir`, or one
    that runs already when made with `at(uri)`."""

    def __init__(self, dir):
        self.dir = pathlib.Path(dir) if dir is not None else None
        self.admin_uri = None

    @classmethod
    def at(cls, admin_uri):
        """The server of an admin URI someone else started (and stops)."""
        pg = cls(None)
        pg.admin_uri = admin_uri
        return pg

    def _script(self, *args):
        done = subprocess.run([str(SCRIPT), *args], capture_output=True, text=True, timeout=PATIENCE)
        assert done.returncode == 0, f"throwaway-postgres.sh {' '.join(args)}:\n{done.stdout}{done.stderr}"
        return done.stdout.strip()

    def start(self, durable=False):
        """Starts the server of `dir`, made fresh on the first start; a start
        after a stop finds the same data at the same URI."""
        assert self.dir is not None, "this server was started elsewhere"
        self.admin_uri = self._script("start", str(self.dir), *(["--durable"] if durable else []))
        return self

    def stop(self):
        """Stops the server (sessions are ended); harmless when stopped."""
        assert self.dir is not None, "this server was started elsewhere"
        self._script("stop", str(self.dir))

    def uri(self, dbname="postgres"):
        """The superuser's URI for database `dbname`."""
        assert self.admin_uri, "the server was never started"
        m = URI.match(self.admin_uri)
        return f"{m.group(1)}/{dbname}{m.group(2) or ''}"

    def create_database(self):
        """Makes a fresh database with a name of its own; returns its URI."""
        name = "kestrix_test_" + uuid.uuid4().hex
        self.psql(f"CREATE DATABASE {name}")
        return self.uri(name)

    def psql(self, sql, dbname="postgres"):
        """Runs `sql` in database `dbname` (a name or a URI); returns the
        rows as tuples of strings (NULL reads as ""). Fails on any error."""
        target = dbname if "://" in dbname else self.uri(dbname)
        done = self.run_psql(sql, target)
        assert done.returncode == 0, f"psql failed on {sql!r}:\n{done.stderr}"
        return [tuple(line.split(FIELD_SEPARATOR)) for line in done.stdout.splitlines()]

    def accepting(self, dbname="postgres"):
        """Whether the server answers a query now."""
        return self.run_psql("SELECT 1", self.uri(dbname)).returncode == 0

    @staticmethod
    def run_psql(sql, uri):
        return subprocess.run(
            [PSQL, "-X", "-At", "-q", "-v", "ON_ERROR_STOP=1", "-F", FIELD_SEPARATOR, "-d", uri, "-c", sql],
            capture_output=True, text=True, timeout=PATIENCE)


def start_private(durable=False):
    """A server of its own in a fresh directory, started; `remove_private`
    stops it and removes the directory."""
    pg = ThrowawayPostgres(make_temp_dir())
    try:
        return pg.start(durable=durable)
    except BaseException:
        remove_private(pg)
        raise


def remove_private(pg):
    try:
        pg.stop()
    finally:
        shutil.rmtree(pg.dir, ignore_errors=True)

"""The cluster's benchmark. Relays on loopback share one PostgreSQL database
(its admin URI in KESTRIX_BENCH_DATABASE; bench/cluster.sh starts a
throwaway one) and send to one Feishu bot, a local peer. Prints one table:

1. alerts a second taken into the store while the bot answers 500 to every
   request, so that each alert becomes a pending delivery: one relay and
   two relays (the alerts split between them) on the database, and one
   relay alone on its ./spool/ (retryMinutes=60), posted by keep-alive
   clients, from the first post to the last empty 200; psql (or the spool
   directory) shows that every delivery is there;
2. the database's round trips per alert in that window: the statements the
   relays sent (pg_stat_statements, when the server loads it) and the
   transactions (pg_stat_database);
3. failover: two relays with pending deliveries; the moment relay A logs
   that it sends some from the database, the bot starts answering 200 and A
   is killed with SIGKILL; the time from the kill until the last of the
   deliveries A held a lease on reaches the bot from relay B;
4. the texts the bot took more than once after that;
5. the database paused: its server stopped with SIGSTOP (the postmaster and
   every backend) for --pause seconds while four clients post alerts to two
   relays; the longest any caller waited for its 200, and whether every
   alert reached the bot once the server resumed.

Every wait is bounded and every load counted; a failed check ends the run
with its reason."""

import argparse
import asyncio
import collections
import json
import os
import pathlib
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench_support import content_length, free_port

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))
from pg import ThrowawayPostgres  # noqa: E402

BIN = ROOT / "build" / "kestrix-msg"
HOOK = "/open-apis/bot/v2/hook/bench"
TEXT = re.compile(rb"bench-[a-z0-9]+-\d+")

# Seconds a relay may take to start, a load to finish, a delivery to come.
PATIENCE = 120.0
# Seconds an idle server connection may keep its counts before it reports
# them to pg_stat_database (PostgreSQL's idle interval is 10 s).
STATS_SETTLE = 12.0
# The lease a relay takes on the deliveries it sends, and the time a
# failover may take on top of it.
LEASE = 30.0
FAILOVER_MARGIN = 5.0
INTAKE_TARGET = 2000


class BenchError(Exception):
    pass


def wait_until(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def note(text):
    print(text, file=sys.stderr, flush=True)


# --- the Feishu bot (run as a child process: cluster_bench.py --peer) -------

FEISHU_OK = b'{"code":0,"data":{},"msg":"success"}'


def answer(status, body):
    reason = b"OK" if status == 200 else b"Internal Server Error"
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
            % (status, reason, len(body), body))


class BotState:
    """Whether the bot fails, how long a failing answer takes, what came."""

    def __init__(self):
        self.failing, self.delay = True, 0.0
        self.statuses = collections.Counter()
        self.delivered = collections.defaultdict(list)  # text: arrival times of the 200s that carried it


class BotConnection(asyncio.Protocol):
    """Answers each request in order: 500 (after the delay) while failing,
    else 200 at once. The answer is decided when the request arrives."""

    def __init__(self, state):
        self.state, self.data, self.transport = state, b"", None
        self.queue = collections.deque()  # [when due, answer bytes]

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.data += data
        while (end := self.data.find(b"\r\n\r\n")) >= 0:
            length = content_length(self.data[:end])
            if len(self.data) < end + 4 + length:
                return
            body, self.data = self.data[end + 4:end + 4 + length], self.data[end + 4 + length:]
            self.arrived(body)

    def arrived(self, body):
        state, now = self.state, time.monotonic()
        if state.failing:
            state.statuses[500] += 1
            self.queue.append([now + state.delay, answer(500, b"busy")])
        else:
            state.statuses[200] += 1
            for text in TEXT.findall(body):
                state.delivered[text.decode()].append(now)
            self.queue.append([now, answer(200, FEISHU_OK)])
        asyncio.get_running_loop().call_at(self.queue[-1][0], self.flush)

    def flush(self):
        now = time.monotonic()
        while self.queue and self.queue[0][0] <= now:
            data = self.queue.popleft()[1]
            if not self.transport.is_closing():
                self.transport.write(data)


async def bot_main():
    state = BotState()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: BotConnection(state), "127.0.0.1", 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    while True:
        words = (await loop.run_in_executor(None, sys.stdin.readline)).split()
        if not words:
            return
        if words[0] == "fail":
            state.failing, state.delay = True, float(words[1])
            print("{}", flush=True)
        elif words[0] == "ok":
            state.failing = False
            print("{}", flush=True)
        elif words[0] == "stats":
            print(json.dumps({"statuses": state.statuses, "delivered": state.delivered}), flush=True)


class Bot:
    """The bot's process, told what to do over a pipe."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, __file__, "--peer"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}{HOOK}"

    def tell(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def heard(self):
        return json.loads(self.proc.stdout.readline())

    def ask(self, command):
        self.tell(command)
        return self.heard()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# --- the relays -------------------------------------------------------------

class Relay:
    """One relay in a working directory of its own; its console goes to
    console.log there. A watched relay's console passes through here, where
    a callback may wait for a line."""

    def __init__(self, workdir, settings):
        self.workdir = pathlib.Path(workdir)
        self.port = free_port()
        self.settings = {"msgPort": str(self.port), "serverCheckTask": "no", **settings}
        self.proc = None
        self.lock = threading.Lock()
        self.waiting = []  # (pattern, callback): each called once, on the first line it matches
        self.reader = None

    def start(self, watched=False):
        conf = self.workdir / "config"
        conf.mkdir(parents=True, exist_ok=True)
        (conf / "application.properties").write_text("".join(f"{k}={v}\n" for k, v in self.settings.items()))
        console = open(self.workdir / "console.log", "wb")
        out = subprocess.PIPE if watched else console
        self.proc = subprocess.Popen([str(BIN)], cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT)
        if watched:
            self.reader = threading.Thread(target=self.read, args=(console,), daemon=True)
            self.reader.start()
        else:
            console.close()
        if not wait_until(self.serving, PATIENCE):
            raise BenchError(f"the relay in {self.workdir} did not start:\n{self.console_tail()}")
        return self

    def read(self, console):
        with console:
            for line in self.proc.stdout:
                console.write(line)
                with self.lock:
                    hits = [w for w in self.waiting if w[0].search(line)]
                    self.waiting = [w for w in self.waiting if w not in hits]
                for _, callback in hits:
                    callback(line)

    def on_line(self, pattern, callback):
        with self.lock:
            self.waiting.append((re.compile(pattern), callback))

    def serving(self):
        """Whether the intake answers; "OPTIONS *" never reaches the alert
        handler."""
        if self.proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                return s.recv(16).startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    def console_tail(self, size=3000):
        try:
            return (self.workdir / "console.log").read_bytes()[-size:].decode("utf-8", "replace")
        except OSError:
            return ""

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(PATIENCE)
        if self.reader:
            self.reader.join(PATIENCE)

    def spool_files(self):
        spool = self.workdir / "spool"
        return sum(1 for p in spool.iterdir() if p.is_file() and not p.name.startswith(".")) \
            if spool.is_dir() else 0


# --- the load ---------------------------------------------------------------

def request_bytes(text):
    body = json.dumps({"content": text}).encode()
    return (b"POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


class Client:
    """One keep-alive connection of the load and the alert it waits on."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.text, self.out, self.data = None, b"", b""

    def answer(self):
        """(complete, empty 200, the server closes) of what came so far."""
        end = self.data.find(b"\r\n\r\n")
        if end < 0 or len(self.data) < end + 4 + content_length(self.data[:end]):
            return False, False, False
        head = self.data[:end].lower()
        return True, head.startswith(b"http/1.1 200 ") and content_length(head) == 0, \
            b"connection: close" in head


def post_load(ports, texts, clients, timeout):
    """Posts `texts` over `clients` keep-alive connections (connection i to
    ports[i % len(ports)]), each posting its next alert once the last is
    answered. Returns the seconds from the first post to the last empty 200
    and the texts so answered; each text is posted once."""
    queue = collections.deque((text, request_bytes(text)) for text in texts)
    sel = selectors.DefaultSelector()
    answered = []

    def post_next(client, fresh=False):
        if not queue:
            sel.unregister(client.sock)
            client.sock.close()
            return
        client.text, client.out = queue.popleft()
        client.data = b""
        (sel.register if fresh else sel.modify)(client.sock, selectors.EVENT_WRITE, client)

    def reopen(client):
        sel.unregister(client.sock)
        client.sock.close()
        try:
            fresh = Client(client.port)
        except OSError:
            return  # one client fewer: what it would have posted stays unanswered
        post_next(fresh, fresh=True)

    idle = [Client(ports[i % len(ports)]) for i in range(clients)]
    start = last = time.monotonic()
    for client in idle:
        post_next(client, fresh=True)
    deadline = start + timeout
    while sel.get_map() and time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.5):
            client = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    client.out = client.out[client.sock.send(client.out):]
                    if not client.out:
                        sel.modify(client.sock, selectors.EVENT_READ, client)
                    continue
                chunk = client.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                reopen(client)  # the alert it carried counts as not answered
                continue
            client.data += chunk
            complete, good, closing = client.answer()
            if not complete:
                continue
            if good:
                answered.append(client.text)
                last = time.monotonic()
            if closing:
                reopen(client)
            else:
                post_next(client)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return last - start, answered


# --- CPU time ------------------------------------------------------------------

def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name (state first)."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def cpu_seconds(pid, children=False):
    """User and system time of the process and its threads, with that of
    its waited-for children when asked."""
    try:
        fields = proc_stat(pid)
    except OSError:
        return 0.0
    ticks = int(fields[11]) + int(fields[12]) + (int(fields[13]) + int(fields[14]) if children else 0)
    return ticks / os.sysconf("SC_CLK_TCK")


def server_cpu(postmaster):
    """The server's CPU time: the postmaster, its children running and
    those that ended."""
    total = cpu_seconds(postmaster, children=True)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(proc_stat(entry)[1]) == postmaster:
                    total += cpu_seconds(entry)
            except OSError:
                pass
    return total


def cpu_snapshot(relay_pids, postmaster):
    """CPU seconds so far of the relays, the server and this process."""
    own = os.times()
    return [sum(cpu_seconds(pid) for pid in relay_pids), server_cpu(postmaster), own.user + own.system]


# --- the database -------------------------------------------------------------

class Database:
    """The bench's server: a fresh database per round and its counts."""

    def __init__(self, admin_uri):
        self.pg = ThrowawayPostgres.at(admin_uri)
        # The statements are counted when the server loads pg_stat_statements.
        ThrowawayPostgres.run_psql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements", self.pg.uri())
        self.statements = ThrowawayPostgres.run_psql("SELECT 1 FROM pg_stat_statements LIMIT 1",
                                                     self.pg.uri()).returncode == 0
        backend = int(self.pg.psql("SELECT pg_backend_pid()")[0][0])
        self.postmaster = int(proc_stat(backend)[1])

    def create(self, name):
        self.pg.psql(f"DROP DATABASE IF EXISTS {name}")
        self.pg.psql(f"CREATE DATABASE {name}")
        return self.pg.uri(name)

    def transactions(self, name):
        """Transactions and sessions so far in database `name`."""
        rows = self.pg.psql(
            f"SELECT xact_commit + xact_rollback, sessions FROM pg_stat_database WHERE datname = '{name}'")
        return int(rows[0][0]), int(rows[0][1])

    def statement_calls(self, name):
        """The statements run in database `name` so far, by their text:
        how many ran and their milliseconds in the server."""
        if not self.statements:
            return {}
        rows = self.pg.psql(
            "SELECT regexp_replace(s.query, '\\s+', ' ', 'g'), sum(s.calls), sum(s.total_exec_time) "
            f"FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = '{name}' "
            "GROUP BY 1")
        return {query: (int(calls), float(ms)) for query, calls, ms in rows}

    def counts(self, name):
        return self.transactions(name), self.statement_calls(name)

    def sessions(self, name):
        return int(self.pg.psql(f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{name}'")[0][0])

    def settled_counts(self, name):
        """The counts once every session of `name` has ended and reported
        them; sessions report as they end."""
        if not wait_until(lambda: self.sessions(name) == 0, PATIENCE, 0.1):
            raise BenchError(f"sessions of {name} outlive their relays")
        last = self.counts(name)
        for _ in range(20):
            time.sleep(0.5)
            now = self.counts(name)
            if now == last:
                return now
            last = now
        return last

    def pending(self, name):
        return int(self.pg.psql("SELECT count(*) FROM kestrix_pending WHERE done IS NULL", name)[0][0])

    def leased_by(self, name, node):
        """The texts of the deliveries `node` holds a lease on, and the
        seconds left of the longest lease."""
        rows = self.pg.psql(
            "SELECT convert_from(content, 'UTF8'), "
            "extract(epoch FROM lease_until - clock_timestamp()) FROM kestrix_pending "
            f"WHERE claimed_by = '{node}' AND done IS NULL AND lease_until > clock_timestamp()", name)
        return [r[0] for r in rows], max((float(r[1]) for r in rows), default=0.0)


# --- the rounds ---------------------------------------------------------------

def relay_settings(bot, uri, node):
    """A relay sending to the bot: on the database at `uri`, or on its own
    spool when `uri` is None."""
    settings = {"fsWebhook": bot.url}
    if uri is None:
        settings["retryMinutes"] = "60"
    else:
        settings.update({"clusterDatabase": uri, "clusterNode": node})
    return settings


def intake_round(db, bot, work, name, relays, alerts, clients, cluster):
    """Alerts a second into the store with `relays` relays while the bot
    fails every request; the round trips per alert on the database."""
    uri = db.create(name) if cluster else None
    bot.ask("fail 0")
    note(f"{name}: load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    started = [Relay(work / name / node, relay_settings(bot, uri, node)) for node in "ab"[:relays]]
    try:
        for relay in started:
            relay.start()
        ports = [r.port for r in started]
        warm = [f"bench-{name}w-{i}" for i in range(clients)]
        if len(post_load(ports, warm, clients, PATIENCE)[1]) != len(warm):
            raise BenchError(f"{name}: the warm-up alerts were not all answered")
        if cluster:
            time.sleep(STATS_SETTLE)
            before = db.counts(name)
        texts = [f"bench-{name}-{i}" for i in range(alerts)]
        pids = [r.proc.pid for r in started]
        cpu_before = cpu_snapshot(pids, db.postmaster)
        elapsed, answered = post_load(ports, texts, clients, PATIENCE)
        cpu = [b - a for a, b in zip(cpu_before, cpu_snapshot(pids, db.postmaster))]
        for relay in started:
            relay.kill()
        if len(answered) != alerts:
            raise BenchError(f"{name}: {alerts - len(answered)} of {alerts} alerts not answered 200 in time")
        expected = alerts + len(warm)
        if cluster:
            after = db.settled_counts(name)
            stored = db.pending(name)
        else:
            stored = sum(r.spool_files() for r in started)
        if stored != expected:
            raise BenchError(f"{name}: {stored} deliveries in the store, {expected} expected")
    finally:
        for relay in started:
            relay.kill()
    result = {"rate": alerts / elapsed, "elapsed": elapsed, "alerts": alerts, "stored": stored, "cpu": cpu,
              "calls": []}
    if cluster:
        result["transactions"] = (after[0][0] - before[0][0]) / alerts
        result["sessions"] = after[0][1] - before[0][1]
        calls = {q: (n - before[1].get(q, (0, 0.0))[0], ms - before[1].get(q, (0, 0.0))[1])
                 for q, (n, ms) in after[1].items()}
        result["statements"] = sum(n for n, _ in calls.values()) / alerts if db.statements else None
        result["calls"] = sorted(((n, ms, q) for q, (n, ms) in calls.items() if n), reverse=True)
    note(f"{name}: {alerts} alerts in {elapsed:.2f} s, {result['rate']:,.0f} a second, {stored} in the store")
    return result


ATTEMPT = rb"feishu: attempt \d+ from the cluster database"


def failover_round(db, bot, work, alerts, clients, fail_delay):
    """Two relays with pending deliveries; relay A killed as it sends some
    (the bot turning to 200 at the same moment); how long until the last of
    the deliveries it held reached the bot from B, and the duplicates."""
    name = "bench_failover"
    uri = db.create(name)
    # A failing answer takes a while, so that the relay holds its leases
    # for that while: the kill then finds them held.
    bot.ask(f"fail {fail_delay}")
    a, b = (Relay(work / name / node, {**relay_settings(bot, uri, node), "retryBaseSeconds": "1"})
            for node in "ab")
    try:
        a.start(watched=True)
        b.start()
        texts = [f"bench-f-{i}" for i in range(alerts)]
        answered = post_load([a.port, b.port], texts, clients, PATIENCE)[1]
        if len(answered) != alerts:
            raise BenchError(f"failover: {alerts - len(answered)} of {alerts} alerts not answered 200")
        if not wait_until(lambda: db.pending(name) == alerts, PATIENCE, 0.5):
            raise BenchError(f"failover: {db.pending(name)} deliveries pending, {alerts} expected")
        killed = threading.Event()
        when = {}

        def kill_a(_line):
            bot.tell("ok")
            a.proc.kill()
            when["kill"] = time.monotonic()
            killed.set()

        a.on_line(ATTEMPT, kill_a)
        if not killed.wait(PATIENCE):
            raise BenchError("failover: relay A sent nothing from the database in time")
        bot.heard()
        a.kill()
        leased, lease_left = db.leased_by(name, "a")
        if not leased:
            raise BenchError("failover: relay A held no lease at the kill")
        note(f"failover: A killed holding {len(leased)} leases, the longest {lease_left:.1f} s from its end")

        # A's last request may have reached the bot after all: B sends
        # those deliveries again once the lease is out, so the last arrival
        # of each is B's.
        if not wait_until(lambda: db.pending(name) == 0, LEASE + PATIENCE, 0.5):
            raise BenchError(f"failover: {db.pending(name)} deliveries still pending:\n{b.console_tail()}")
        delivered = bot.ask("stats")["delivered"]
    finally:
        a.kill()
        b.kill()
    missing = [t for t in texts if t not in delivered]
    if missing:
        raise BenchError(f"failover: {len(missing)} alerts never reached the bot, e.g. {missing[:3]}")
    failover = max(max(delivered[t]) for t in leased) - when["kill"]
    doubled = {t for t, times in delivered.items() if len(times) > 1}
    in_flight = doubled & set(leased)
    note(f"failover: B delivered A's deliveries {failover:.1f} s after the kill; "
         f"{len(doubled)} texts more than once, {len(in_flight)} of them among A's in flight")
    return {"failover": failover, "leased": len(leased), "lease_left": lease_left,
            "doubled": len(doubled), "in_flight": len(in_flight), "beyond": len(doubled - in_flight),
            "alerts": alerts}


PAUSE_TARGET = 3.0


def pause_server(postmaster, sig):
    """Sends `sig` to the postmaster, then to each of its children (stopped
    first, the postmaster forks none meanwhile)."""
    os.kill(postmaster, sig)
    children = subprocess.run(["pgrep", "-P", str(postmaster)], capture_output=True, text=True).stdout.split()
    for pid in children:
        try:
            os.kill(int(pid), sig)
        except ProcessLookupError:
            pass


def timed_post(port, text):
    """Seconds until the relay's answer, and whether it was an empty 200."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
            s.settimeout(PATIENCE)
            s.sendall(request_bytes(text).replace(b"Host: bench", b"Host: bench\r\nConnection: close"))
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        good = data.startswith(b"HTTP/1.1 200 ")
    except OSError:
        good = False
    return time.monotonic() - began, good


def pause_round(db, bot, work, seconds, clients=4):
    """Two relays while the database is paused for `seconds`: the longest
    wait of a caller for its 200, and the alerts that reached the bot."""
    name = "bench_pause"
    uri = db.create(name)
    bot.ask("ok")
    relays = [Relay(work / name / node, relay_settings(bot, uri, node)) for node in "ab"]
    waits, lost, lock = [], [], threading.Lock()
    texts = []
    try:
        for relay in relays:
            relay.start()
        if len(post_load([r.port for r in relays], ["bench-p-warm"], 1, PATIENCE)[1]) != 1:
            raise BenchError("pause: the warm-up alert was not answered")
        ends = time.monotonic() + seconds

        def client(i):
            n = 0
            while time.monotonic() < ends:
                text = f"bench-p{i}-{n}"
                wait, good = timed_post(relays[(i + n) % 2].port, text)
                with lock:
                    texts.append(text)
                    waits.append(wait)
                    if not good:
                        lost.append(text)
                n += 1
                time.sleep(0.1)

        pause_server(db.postmaster, signal.SIGSTOP)
        try:
            threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(seconds + 2 * PATIENCE)
        finally:
            pause_server(db.postmaster, signal.SIGCONT)
        note(f"pause: {len(texts)} alerts posted during a {seconds:.0f} s pause, the longest wait "
             f"{max(waits):.2f} s")
        if lost:
            raise BenchError(f"pause: {len(lost)} alerts not answered 200, e.g. {lost[:3]}")
        if not wait_until(lambda: set(texts) <= set(bot.ask("stats")["delivered"]), 3 * PATIENCE, 1.0):
            missing = set(texts) - set(bot.ask("stats")["delivered"])
            raise BenchError(f"pause: {len(missing)} alerts never reached the bot:\n{relays[0].console_tail()}")
    finally:
        for relay in relays:
            relay.kill()
    return {"longest": max(waits), "alerts": len(texts), "seconds": seconds}


# --- the table ----------------------------------------------------------------

def verdict(met, missed):
    return "met" if met else f"**missed** {missed}"


def intake_cell(r, relays):
    per = r["rate"] / relays
    where = "rows pending (psql)" if "transactions" in r else "files in ./spool/"
    together = f"{r['rate']:,.0f} together, " if relays > 1 else ""
    return (f"{together}{per:,.0f} a relay ({r['alerts']:,} alerts in {r['elapsed']:.2f} s; "
            f"{r['stored']:,} {where})")


def intake_target(r, relays):
    per = r["rate"] / relays
    return f">= {INTAKE_TARGET:,} a relay: " + verdict(per >= INTAKE_TARGET,
                                                          f"by {INTAKE_TARGET - per:,.0f} ({1 - per / INTAKE_TARGET:.0%})")


def trips_cell(r):
    statements = f"{r['statements']:.3f} statements, " if r["statements"] is not None else ""
    return f"{statements}{r['transactions']:.3f} transactions"


def print_table(one, two, local, failover, pause, statements):
    limit = LEASE + FAILOVER_MARGIN
    counted = ("statements from pg_stat_statements, transactions from pg_stat_database" if statements
               else "transactions from pg_stat_database")
    rows = [
        ("alerts a second into the store, one relay, bot failing (500)", intake_cell(one, 1),
         intake_cell(local, 1), intake_target(one, 1)),
        ("alerts a second into the store, two relays, alerts split", intake_cell(two, 2), "-",
         intake_target(two, 2)),
        (f"database round trips per alert ({counted})",
         f"one relay: {trips_cell(one)}; two relays: {trips_cell(two)}", "- (no database)", "-"),
        ("failover: SIGKILL of relay A holding leases (bot turning to 200) to the last of them at the "
         "bot from relay B",
         f"{failover['failover']:.1f} s ({failover['leased']} deliveries leased, the lease "
         f"{failover['lease_left']:.1f} s from its end)",
         "- (a lone relay's spool waits for it to start again)",
         f"<= {limit:.0f} s: " + verdict(failover["failover"] <= limit,
                                          f"by {failover['failover'] - limit:.1f} s")),
        (f"duplicates after the kill (of {failover['alerts']:,} alerts)",
         f"{failover['doubled']} texts more than once, {failover['in_flight']} of them among the "
         f"{failover['leased']} A had in flight", "-",
         "none beyond those in flight: " + verdict(failover["beyond"] == 0, f"by {failover['beyond']}")),
        (f"longest caller wait for its 200 while the database is paused (SIGSTOP) for {pause['seconds']:.0f} s",
         f"{pause['longest']:.2f} s ({pause['alerts']} alerts to two relays, every one at the bot after)", "-",
         f"< {PAUSE_TARGET:.0f} s: " + verdict(pause["longest"] < PAUSE_TARGET,
                                               f"by {pause['longest'] - PAUSE_TARGET:.2f} s")),
    ]
    print("| | cluster database | local ./spool/ (one relay, retryMinutes=60) | target |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def print_costs(name, result):
    """Where an intake round's time went: CPU per alert of each process,
    and the statements per alert with their mean time in the server."""
    alerts = result["alerts"]
    relays, server, client = (1e6 * c / alerts for c in result["cpu"])
    note(f"{name}: CPU per alert: relays {relays:.0f} us, PostgreSQL {server:.0f} us, the bench's client "
         f"{client:.0f} us" + (f"; {result['sessions']} sessions opened" if "sessions" in result else ""))
    for calls, ms, query in result["calls"][:8]:
        note(f"  {calls / alerts:7.3f} per alert, {ms / calls:6.2f} ms each  {query[:100]}")


def stopped(_signal, _frame):
    """SIGTERM ends the run through the same steps as a failed check: the
    relays and the peer are stopped, the working directories removed."""
    raise BenchError("stopped by SIGTERM")


def main():
    global BIN
    if sys.argv[1:] == ["--peer"]:
        asyncio.run(bot_main())
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--alerts", type=int, default=5000, help="alerts of each intake round")
    parser.add_argument("--clients", type=int, default=32, help="keep-alive clients posting them")
    parser.add_argument("--failover-alerts", type=int, default=1000,
                        help="alerts pending when relay A is killed")
    parser.add_argument("--fail-delay", type=float, default=1.0,
                        help="seconds the failing bot takes to answer in the failover round")
    parser.add_argument("--pause", type=float, default=30.0, help="seconds the database is paused")
    parser.add_argument("--only-pause", action="store_true", help="run the database pause drill alone")
    parser.add_argument("--bin", default=str(BIN), help="the relay binary to run")
    args = parser.parse_args()
    BIN = pathlib.Path(args.bin)
    admin_uri = os.environ.get("KESTRIX_BENCH_DATABASE")
    if not admin_uri:
        sys.exit("KESTRIX_BENCH_DATABASE names no PostgreSQL server: run bench/cluster.sh")
    signal.signal(signal.SIGTERM, stopped)
    db = Database(admin_uri)
    bot = Bot()
    try:
        with tempfile.TemporaryDirectory(prefix="kestrix-cluster-bench-") as tmp:
            work = pathlib.Path(tmp)
            if args.only_pause:
                pause = pause_round(db, bot, work, args.pause)
                print(f"longest caller wait during a {args.pause:.0f} s pause of the database: "
                      f"{pause['longest']:.2f} s (target < {PAUSE_TARGET:.0f} s)")
                return
            local = intake_round(db, bot, work, "bench_local", 1, args.alerts, args.clients, False)
            one = intake_round(db, bot, work, "bench_one", 1, args.alerts, args.clients, True)
            two = intake_round(db, bot, work, "bench_two", 2, args.alerts, args.clients, True)
            print_costs("local spool", local)
            print_costs("one relay", one)
            print_costs("two relays", two)
            failover = failover_round(db, bot, work, args.failover_alerts, args.clients, args.fail_delay)
            pause = pause_round(db, bot, work, args.pause)
    except BenchError as e:
        sys.exit(f"cluster bench: {e}")
    finally:
        bot.close()
    print_table(one, two, local, failover, pause, db.statements)


if __name__ == "__main__":
    main()

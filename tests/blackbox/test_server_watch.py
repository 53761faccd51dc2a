"""Server watch and scheduled jobs, run under libfaketime: the check every
300 s, its on/off switch, the one-alert-per-outage rule, and the daily log
switch with the removal of old files at midnight."""

import datetime
import glob
import json
import os
import re
import time
import urllib.request

import pytest

from conftest import PATIENCE, free_port
from peers import RecordingPeer

SPEED = 60  # fake seconds per real second: a check every 5 real seconds
# How late, in faked seconds, a line may come on a busy machine: a thread
# that waits two real seconds for a core loses 120 faked ones.
LATE = 2 * SPEED
START = "-----------检查server服务是否正在运行---------"
DONE = "-----------检查完成---------"
ERROR = "访问server服务错误:  "
DOWN_TEXT = "检测到kestrix-server服务无法访问，请检查"
BANNER = "kestrix-msg-release v1.5.3 started successfully."
STAMP = r"\[kestrix-msg\](\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) [\w.]+\.cpp:\d+: "

# libfaketime is preloaded into the binary itself (the faketime wrapper
# would stand between the test and the process it has to stop). Only the
# wall clock is faked: timers on the monotonic clock (the HTTP time-outs)
# keep real time, and file times are read as they are.
FAKETIME_LIBS = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")


def faked(clock):
    assert FAKETIME_LIBS, "libfaketime is missing (Debian package faketime)"
    return {"env": {"LD_PRELOAD": FAKETIME_LIBS[0], "FAKETIME": clock,
                    "DONT_FAKE_MONOTONIC": "1", "NO_FAKE_STAT": "1"}}


def stamp_of(console, text):
    m = re.search(STAMP + re.escape(text), console)
    assert m, console
    return datetime.datetime.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")


def post_alert(svc, content):
    body = json.dumps({"content": content}).encode()
    request = urllib.request.Request(svc.url("/"), data=body, method="POST")
    urllib.request.urlopen(request, timeout=PATIENCE).read()


def test_reachable_server_logs_start_and_completion_every_300s(service):
    with RecordingPeer(status=500, body=b"oops") as server, RecordingPeer() as feishu, \
            RecordingPeer() as proxy:
        # The probe connects directly, whatever proxy the setting or the
        # environment names.
        options = faked(f"+0 x{SPEED}")
        options["env"].update(HTTP_PROXY=proxy.url(""), http_proxy=proxy.url(""))
        svc = service({"serverUrl": server.url("/base"), "fsWebhook": feishu.url("/hook"),
                       "httpProxyUrl": proxy.url("")}, **options)
        svc.wait_for(re.escape(DONE), count=2)
        out = svc.stdout
        assert ERROR not in out
        assert [(r.method, r.path) for r in server.requests[:2]] == [("GET", "/base/login/toLogin")] * 2
        assert feishu.requests == [] and proxy.requests == []
        # The waits follow the faked clock: first check 300 s after start,
        # the second 300 s later; either line may come late, never early.
        starts = [datetime.datetime.strptime(s, "%Y/%m/%d %H:%M:%S")
                  for s in re.findall(STAMP + re.escape(START), out)]
        first = (starts[0] - stamp_of(out, BANNER)).total_seconds()
        assert 299 - LATE <= first <= 301 + LATE, out
        assert 299 - LATE <= (starts[1] - starts[0]).total_seconds() <= 301 + LATE, out


def test_unreachable_server_alerts_once_per_outage(service):
    # The alert goes out through the httpProxyUrl proxy, which answers for
    # the Feishu webhook; the alert script never runs for it.
    with RecordingPeer(body=b'{"code":0}') as proxy:
        svc = service({"serverUrl": f"http://127.0.0.1:{free_port()}",
                       "fsWebhook": "http://feishu.invalid/hook", "httpProxyUrl": proxy.url(""),
                       "warnScript": "touch script-ran"}, **faked(f"+0 x{SPEED}"))
        # The third failed check comes 300 faked seconds after the second:
        # room for a wrong second send to show.
        svc.wait_for(re.escape(ERROR) + r"\S", count=3)
        assert DONE not in svc.stdout
        assert [(r.method, r.path) for r in proxy.requests] == [("POST", "http://feishu.invalid/hook")], svc.stdout
        assert DOWN_TEXT in proxy.requests[0].body.decode()
        assert not (svc.workdir / "script-ran").exists()


@pytest.mark.parametrize("value,checks", [("no", False), ("n o", False), ("No", True), ("", True)])
def test_server_check_switch(service, value, checks):
    with RecordingPeer(status=404) as server:
        svc = service({"serverUrl": server.url("").rstrip("/"), "serverCheckTask": value},
                      **faked(f"+0 x{SPEED}"))
        svc.wait_for(re.escape(BANNER))
        if checks:
            svc.wait_for(re.escape(START))
            svc.wait_for(re.escape(DONE))
        else:
            time.sleep((300 + LATE + SPEED) / SPEED)
            post_alert(svc, "witness")
            svc.wait_for("发送告警消息: witness")
        out = svc.stdout
        if not checks:
            # The witness line proves that a check, had there been one, was
            # due long enough ago to show even on a busy machine.
            waited = (stamp_of(out, "发送告警消息: witness") - stamp_of(out, BANNER)).total_seconds()
            assert waited >= 300 + LATE, out
        assert (START in out) == checks, out
        assert (len(server.requests) > 0) == checks


def test_midnight_switches_log_file_and_removes_old_files(service, tmp_path):
    midnight = datetime.datetime(2026, 6, 11)
    log = tmp_path / "log"
    log.mkdir()
    ages = {"old.log": 30 * 86400 + 60, "x.LOG": 40 * 86400, "young.log": 29 * 86400, "a.log.1": 40 * 86400}
    for name, age in ages.items():
        (log / name).write_text("")
        mtime = midnight.timestamp() - age
        os.utime(log / name, (mtime, mtime))

    # Midnight comes 8 real seconds after the start, which leaves the start
    # time to log its banner on the old day.
    svc = service({"serverCheckTask": "no"}, **faked("@2026-06-10 23:58:40 x10"))
    svc.wait_for("删除历史日志文件: old.log")
    post_alert(svc, "after-midnight")
    svc.wait_for("发送告警消息: after-midnight")

    assert sorted(p.name for p in log.iterdir()) == [
        "2026-06-10.log", "2026-06-11.log", "a.log.1", "x.LOG", "young.log"]
    old_day = (log / "2026-06-10.log").read_text()
    new_day = (log / "2026-06-11.log").read_text()
    assert BANNER in old_day and "after-midnight" not in old_day
    assert re.search("^" + STAMP + "删除历史日志文件: old.log\n", new_day, re.M), new_day
    assert re.search("^" + STAMP + "发送告警消息: after-midnight-{21}\n", new_day, re.M), new_day
    assert stamp_of(new_day, "删除历史日志文件").date() == midnight.date()


def test_clock_jump_runs_the_missed_check_once(service, tmp_path):
    """A wall clock that jumps an hour ahead (a suspended machine) is noticed
    within a second; the six missed checks become one."""
    offset = tmp_path / "faketime"
    offset.write_text("+0\n")
    env = dict(faked("+0")["env"], FAKETIME_TIMESTAMP_FILE=str(offset), FAKETIME_NO_CACHE="1")
    del env["FAKETIME"]
    with RecordingPeer(status=404) as server:
        # The admin port opens after the scheduled jobs have started, so its
        # line says that the jump comes after the scheduler's start.
        svc = service({"serverUrl": server.url("").rstrip("/"), "adminPort": str(free_port())}, env=env)
        svc.wait_for(re.escape(BANNER))
        svc.wait_for("admin port listening on")
        offset.write_text("+3600\n")
        svc.wait_for(re.escape(START))
        # The check's own end, and an alert after it, leave room for a
        # wrong second run to show.
        svc.wait_for(re.escape(DONE))
        post_alert(svc, "witness")
        svc.wait_for("发送告警消息: witness")
        out = svc.stdout
        assert out.count(START) == 1, out
        assert (stamp_of(out, START) - stamp_of(out, BANNER)).total_seconds() >= 3600, out

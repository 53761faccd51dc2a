"""Silences on the admin port: each matcher holds back what it matches (the
alert is logged, no destination and no script is called, the caller gets
its empty 200), the API's refusals, the end of a silence under a faked
clock, the file that keeps them across a restart, and the server watch's
outage text."""

import datetime
import glob
import http.client
import json
import os
import re
import stat
import time

import pytest

from conftest import PATIENCE, free_port, wait_until
from peers import RecordingPeer
from test_admin_port import metric, with_admin

DOWN_TEXT = "检测到kestrix-server服务无法访问，请检查"
CHANGING = {"Content-Type": "application/json", "X-Requested-With": "kestrix-console"}
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}$")
FAKETIME_LIBS = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")


def call(port, method, path, body=None, headers=None):
    """(status, decoded JSON or None) of one request to the admin port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=CHANGING if headers is None else headers)
        resp = conn.getresponse()
        raw = resp.read()
        return resp.status, json.loads(raw) if raw else None
    finally:
        conn.close()


def call_text(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        conn.request("GET", path)
        return conn.getresponse().read().decode()
    finally:
        conn.close()


def add(admin, **members):
    status, answer = call(admin, "POST", "/api/silences", members)
    assert status == 201, answer
    return answer["id"]


def listed(admin):
    status, answer = call(admin, "GET", "/api/silences")
    assert status == 200, answer
    return answer["silences"]


def post_alert(svc, **alert):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=PATIENCE)
    try:
        conn.request("POST", "/", body=json.dumps(alert).encode())
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def script_recording_to(tmp_path):
    """An alert script that appends the alert text to ./script-texts."""
    script = tmp_path / "alert.sh"
    script.write_text("#!/bin/sh\nprintf '%s\\n' \"$1\" >> script-texts\n")
    script.chmod(0o755)
    return str(script)


def script_texts(svc):
    path = svc.workdir / "script-texts"
    return path.read_text().splitlines() if path.exists() else []


def sent_texts(hook):
    """The alert text of each message the Feishu peer received."""
    return [json.loads(r.body)["content"]["post"]["zh_cn"]["content"][0][0]["text"] for r in hook.requests]


MATCHER_CASES = [
    # silence, alert, held back
    ({"groups": "db"}, {"groups": "db", "warnLevel": "3"}, True),
    ({"groups": "web, db"}, {"groups": "mq;db"}, True),
    ({"groups": "db"}, {"groups": "web"}, False),
    ({"groups": "*"}, {"groups": "web"}, True),
    ({"levels": "3,4"}, {"groups": "web", "warnLevel": "4"}, True),
    ({"levels": "3,4"}, {"groups": "web", "warnLevel": "5"}, False),
    ({"contains": "磁盘"}, {"groups": "web"}, True),
    ({"contains": "memory"}, {"groups": "web"}, False),
    ({"groups": "db", "levels": "3"}, {"groups": "db", "warnLevel": "4"}, False),
    ({"groups": "db", "levels": "3", "contains": "磁盘"}, {"groups": "db", "warnLevel": "3"}, True),
]


def test_each_matcher_holds_back_the_alerts_it_matches(service, tmp_path):
    with RecordingPeer(body=b'{"code":0}') as hook:
        svc, admin = with_admin(service, {"fsWebhook": hook.url("/hook"),
                                          "warnScript": script_recording_to(tmp_path)})
        held = 0
        for number, (silence, alert, held_back) in enumerate(MATCHER_CASES):
            comment = f"case {number}: maintenance"
            silence_id = add(admin, minutes=60, comment=comment, **silence)
            text = f"主机{number}磁盘已满"
            assert post_alert(svc, content=text, **alert) == (200, b""), silence
            assert (text in sent_texts(hook)) != held_back, (silence, alert)
            assert (text in script_texts(svc)) != held_back, (silence, alert)
            if held_back:
                held += 1
                # The alert is logged as received, then the silence that held it.
                svc.wait_for(re.escape(f"发送告警消息: {text}-------") + r".*\n.*" +
                             re.escape(f": silenced by {silence_id}: {comment}") + "\n")
            else:
                svc.wait_for(re.escape(f"发送告警消息: {text}-------"))
                assert f"silenced by {silence_id}" not in svc.stdout
            assert call(admin, "DELETE", f"/api/silences/{silence_id}") == (204, None)
        assert svc.stdout.count("silenced by ") == held
        assert metric(call_text(admin, "/metrics"), "kestrix_alerts_silenced_total") == held


BAD_SILENCES = [
    # body, what the error names
    (b"[1]", "not one JSON object"),
    (b"{", "not one JSON object"),
    ({"groups": "db", "minutes": 5, "until": "x"}, 'unknown member "until"'),
    ({"groups": 1, "minutes": 5}, '"groups" must be a text'),
    ({"levels": ["3"], "minutes": 5}, '"levels" must be a text'),
    ({"contains": None, "minutes": 5}, '"contains" must be a text'),
    ({"groups": "db", "minutes": 5, "comment": 7}, '"comment" must be a text'),
    ({"groups": "db"}, '"minutes" must be a whole number from 1 to 10080'),
    ({"groups": "db", "minutes": 0}, '"minutes" must be a whole number from 1 to 10080'),
    ({"groups": "db", "minutes": 10081}, '"minutes" must be a whole number from 1 to 10080'),
    ({"groups": "db", "minutes": 1.5}, '"minutes" must be a whole number from 1 to 10080'),
    ({"groups": "db", "minutes": "5"}, '"minutes" must be a whole number from 1 to 10080'),
    ({"groups": "db", "minutes": -5}, '"minutes" must be a whole number from 1 to 10080'),
    ({"minutes": 5, "comment": "nothing to match"}, 'one of "groups", "levels" and "contains" is required'),
    ({"groups": "", "levels": "  ", "contains": "", "minutes": 5}, 'one of "groups", "levels" and "contains"'),
    ({"groups": " , ", "minutes": 5}, '"groups" names nothing'),
    ({"levels": ",", "minutes": 5}, '"levels" names nothing'),
]


def test_a_bad_silence_is_refused_with_what_is_wrong_and_nothing_kept(service):
    svc, admin = with_admin(service)
    for body, error in BAD_SILENCES:
        status, answer = call(admin, "POST", "/api/silences", body)
        assert status == 400 and error in answer["error"], (body, answer)
    assert listed(admin) == []
    assert not (svc.workdir / "state").exists()


def test_minutes_at_the_bounds_and_ending_an_unknown_silence(service):
    svc, admin = with_admin(service)
    before = datetime.datetime.now().astimezone()
    short = add(admin, levels="1", minutes=1)
    week = add(admin, contains="x", minutes=10080.0, comment="a week")
    assert re.fullmatch(r"[0-9a-f]{16}", short) and short != week
    by_id = {s["id"]: s for s in listed(admin)}
    assert by_id[week] == {"id": week, "groups": "", "levels": "", "contains": "x",
                           "until": by_id[week]["until"], "comment": "a week",
                           "created": by_id[week]["created"]}
    for silence_id, minutes in ((short, 1), (week, 10080)):
        until = by_id[silence_id]["until"]
        assert RFC3339.match(until), until
        lasting = datetime.datetime.fromisoformat(until) - before
        assert datetime.timedelta(minutes=minutes) - datetime.timedelta(seconds=1) <= lasting \
            <= datetime.timedelta(minutes=minutes, seconds=PATIENCE), until
    assert call(admin, "DELETE", "/api/silences/0123456789abcdef")[0] == 404
    assert call(admin, "DELETE", f"/api/silences/{short}") == (204, None)
    assert call(admin, "DELETE", f"/api/silences/{short}")[0] == 404
    assert [s["id"] for s in listed(admin)] == [week]


def test_silences_survive_a_restart_in_a_file_of_the_service_alone(service, tmp_path):
    with RecordingPeer(body=b'{"code":0}') as hook:
        settings = {"fsWebhook": hook.url("/hook")}
        svc, admin = with_admin(service, settings)
        kept = add(admin, groups="db", minutes=120, comment="数据库升级")
        ended = add(admin, groups="web", minutes=120)
        assert call(admin, "DELETE", f"/api/silences/{ended}") == (204, None)
        before = listed(admin)
        svc.stop()

        state = tmp_path / "state"
        assert stat.S_IMODE(os.stat(state).st_mode) == 0o700
        assert stat.S_IMODE(os.stat(state / "silences.json").st_mode) == 0o600
        assert sorted(os.listdir(state)) == ["silences.json"]

        svc, admin = with_admin(service, settings)
        assert listed(admin) == before and [s["id"] for s in before] == [kept]
        assert post_alert(svc, content="db down", groups="db") == (200, b"")
        assert post_alert(svc, content="web down", groups="web") == (200, b"")
        assert sent_texts(hook) == ["web down"]
        svc.wait_for(f"silenced by {kept}: 数据库升级")


def test_a_damaged_file_is_set_aside_and_the_service_starts(service, tmp_path):
    (tmp_path / "state").mkdir()
    (tmp_path / "state" / "silences.json").write_text('{"silences":[{"id":"x"}]}')
    svc, admin = with_admin(service)
    svc.wait_for(r"silences not read: \./state/silences\.json: .*; set aside as \./state/silences\.json\.bad")
    assert listed(admin) == []
    assert (tmp_path / "state" / "silences.json.bad").read_text() == '{"silences":[{"id":"x"}]}'


def faked_clock_file(tmp_path):
    """The service's wall clock follows the offset written in the file this
    returns ("+0", "+600"); its monotonic clock keeps real time."""
    assert FAKETIME_LIBS, "libfaketime is missing (Debian package faketime)"
    offset = tmp_path / "faketime"
    offset.write_text("+0\n")
    return offset, {"env": {"LD_PRELOAD": FAKETIME_LIBS[0], "FAKETIME_TIMESTAMP_FILE": str(offset),
                            "FAKETIME_NO_CACHE": "1", "DONT_FAKE_MONOTONIC": "1", "NO_FAKE_STAT": "1"}}


def test_a_silence_ends_when_its_minutes_are_up(service, tmp_path):
    offset, faked = faked_clock_file(tmp_path)
    with RecordingPeer(body=b'{"code":0}') as hook:
        svc, admin = with_admin(service, {"fsWebhook": hook.url("/hook"), "serverCheckTask": "no"}, **faked)
        short = add(admin, groups="db", minutes=5, comment="five minutes")
        long = add(admin, groups="web", minutes=15)
        assert post_alert(svc, content="during", groups="db") == (200, b"")
        svc.wait_for(f"silenced by {short}: five minutes")

        offset.write_text("+600\n")
        assert [s["id"] for s in listed(admin)] == [long]
        assert post_alert(svc, content="after", groups="db") == (200, b"")
        assert sent_texts(hook) == ["after"]
        assert call(admin, "DELETE", f"/api/silences/{short}")[0] == 404
        # The ended silence leaves the file at the next write.
        assert short in (tmp_path / "state" / "silences.json").read_text()
        add(admin, levels="1", minutes=1)
        text = (tmp_path / "state" / "silences.json").read_text()
        assert short not in text and long in text


def silences_file(*silences):
    """A file of silences that last 30 days (an end more than a year ahead is damage)."""
    until = int(time.time()) + 30 * 86400
    entries = [{"id": f"{n:016x}", "groups": "", "levels": "", "contains": "", "until": until,
                "comment": f"kept {n}", **s} for n, s in enumerate(silences)]
    return json.dumps({"silences": entries})


@pytest.mark.parametrize("silences, held_by", [
    ([{"groups": "*"}], "0000000000000000: kept 0"),
    ([{"groups": "db"}, {"contains": "kestrix-server"}], "0000000000000001: kept 1"),
    ([{"groups": "db"}, {"levels": "1,2,3"}, {"groups": "*", "levels": "1"}, {"contains": "mysql"}], None),
])
def test_the_outage_text_is_held_only_by_every_group_or_its_text(service, tmp_path, silences, held_by):
    assert FAKETIME_LIBS, "libfaketime is missing (Debian package faketime)"
    (tmp_path / "state").mkdir()
    (tmp_path / "state" / "silences.json").write_text(silences_file(*silences))
    faked = {"env": {"LD_PRELOAD": FAKETIME_LIBS[0], "FAKETIME": "+0 x60",
                     "DONT_FAKE_MONOTONIC": "1", "NO_FAKE_STAT": "1"}}
    with RecordingPeer(body=b'{"code":0}') as hook:
        svc = service({"serverUrl": f"http://127.0.0.1:{free_port()}", "fsWebhook": hook.url("/hook")}, **faked)
        if held_by:
            svc.wait_for(re.escape(f"silenced by {held_by}"))
            # Held back, the outage sets no marker: the next check holds it back again.
            svc.wait_for(re.escape(f"silenced by {held_by}"), count=2)
            assert hook.requests == []
        else:
            svc.wait_for("访问server服务错误")
            assert wait_until(lambda: hook.requests)
            assert sent_texts(hook) == [DOWN_TEXT] and "silenced by" not in svc.stdout

"""What the console keeps within bounds: silences of a size and number its
file holds, comments that cannot forge log lines, a recent-alerts listing
that includes alerts no channel took, reloads that would leave the relay
deaf or its console open, and test sends that share the alerts' workers and
the robots' pace."""

import json
import threading
import time

import pytest

from conftest import PATIENCE, free_port, wait_until
from peers import RecordingPeer
from test_admin_port import with_admin
from test_chat_channels import base_url
from test_command_line import run
from test_console_api import CHANGING
from test_console_api import call as call_with_headers
from test_reload import post_reload, rewrite
from test_silences import add, call, listed, post_alert
from test_sources import am_alert, notification, post

KIB = 1024


@pytest.mark.parametrize("member", ["comment", "groups", "levels", "contains"])
def test_a_member_over_1_kib_is_refused_by_name(service, member):
    svc, admin = with_admin(service)
    silence = {"groups": "db", "minutes": 5, member: "x" * (KIB + 1)}
    status, answer = call(admin, "POST", "/api/silences", silence)
    assert status == 400 and f'"{member}"' in answer["error"], answer
    assert listed(admin) == []
    add(admin, **{**silence, member: "y" * KIB})


def test_the_thousandth_silence_is_the_last_and_the_file_stays_readable(service):
    svc = service({"adminPort": "0"}, start=False)
    until = int(time.time()) + 3600
    state = svc.workdir / "state"
    state.mkdir(mode=0o700)
    entries = [{"id": f"{i:016x}", "groups": "db", "levels": "", "contains": "", "until": until,
                "comment": "c" * KIB} for i in range(999)]
    (state / "silences.json").write_text(json.dumps({"silences": entries}))
    svc.start()
    admin = int(svc.wait_for(r"admin port listening on 127\.0\.0\.1 port (\d+)")[0])
    add(admin, groups="web", minutes=5, comment="c" * KIB)
    status, answer = call(admin, "POST", "/api/silences", {"groups": "mq", "minutes": 5})
    assert status == 409 and "1000" in answer["error"], answer
    assert len(listed(admin)) == 1000
    svc.stop()
    svc.start()
    admin = int(svc.wait_for(r"admin port listening on 127\.0\.0\.1 port (\d+)", count=2)[1])
    assert len(listed(admin)) == 1000
    assert not (state / "silences.json.bad").exists()


def test_a_comment_is_logged_escaped_and_short_for_each_alert(service):
    svc, admin = with_admin(service)
    comment = "line one\n[kestrix-msg] forged line " + "z" * 900
    sid = add(admin, groups="db ; web", minutes=5, comment=comment)
    assert post_alert(svc, content="disk full", groups="web") == (200, b"")
    line = svc.wait_for(rf"silenced by {sid}: [^\n]*")[0]
    shown = comment[:80].replace("\n", "\\n") + "…"
    assert line == f"silenced by {sid}: {shown}"
    assert all(not ln.startswith("[kestrix-msg] forged") for ln in svc.log_text().splitlines())


def post_source(svc):
    doc = notification([am_alert("HighCPU", "db1")])
    return post(svc, "/alertmanager/db", doc)[::2]


@pytest.mark.parametrize("send, first_line", [
    (lambda svc: post_alert(svc, content="nobody listens", groups="db"), "nobody listens"),
    (post_source, "[FIRING:1] HighCPU"),
], ids=["intake", "alertmanager"])
def test_an_alert_that_no_channel_takes_is_among_the_recent_alerts(service, send, first_line):
    svc, admin = with_admin(service)
    assert send(svc) == (200, b"")
    status, answer = call(admin, "GET", "/api/alerts", headers={})
    assert status == 200
    assert [a["content"].split("\n")[0] for a in answer["alerts"]] == [first_line], answer
    assert answer["alerts"][0]["deliveries"] == []


def test_reloads_that_would_leave_the_relay_deaf_or_its_console_open_are_refused(service):
    settings = {"adminAddress": "0.0.0.0", "adminToken": "tok", "ddAccessToken": "T",
                "ddApiUrl": "http://127.0.0.1:1", "serverCheckTask": "no"}
    svc, admin = with_admin(service, settings)
    auth = {"Content-Type": "application/json", "X-Requested-With": "kestrix-console",
            "Authorization": "Bearer tok"}

    def reload():
        return call(admin, "POST", "/-/reload", b"{}", auth)

    svc.write_settings(b"")
    status, answer = reload()
    assert status == 400 and "holds no keys" in answer["problems"][0], answer
    rewrite(svc, adminAddress="0.0.0.0", ddAccessToken="T", serverCheckTask="no")
    status, answer = reload()
    assert status == 400 and "adminToken" in answer["problems"][0], answer
    # The token in force still holds.
    assert call(admin, "GET", "/api/silences", headers={})[0] == 401
    rewrite(svc, adminAddress="0.0.0.0", adminToken="tok", serverCheckTask="no")
    assert reload()[0] == 200
    svc.wait_for("warning: the reloaded settings switch every destination off")


def without_token(svc):
    """The service's settings file without its adminToken line."""
    return "".join(f"{k}={v}\n" for k, v in svc.settings.items() if k != "adminToken")


@pytest.mark.parametrize("tail", ["adminTok", "adminToken=to", "# the token"],
                         ids=["in a key", "in a value", "in a line of no setting"])
def test_a_file_cut_mid_line_is_not_reloaded(service, tail):
    svc, admin = with_admin(service, {"adminToken": "tok", "serverCheckTask": "no"})
    auth = {"Authorization": "Bearer tok"}
    full = without_token(svc) + "adminToken=tok\n"
    svc.write_settings(without_token(svc) + tail)
    status, answer = call(admin, "POST", "/-/reload", b"{}", {**CHANGING, **auth})
    assert status == 400 and "ends in the middle of a line" in answer["problems"][0], answer
    svc.wait_for("settings not reloaded: ./config/application.properties ends in the middle of a line")
    # The token in force still holds, whole.
    assert call(admin, "GET", "/api/silences", headers={})[0] == 401
    assert call(admin, "GET", "/api/silences", headers={"Authorization": "Bearer to"})[0] == 401
    assert call(admin, "GET", "/api/silences", headers=auth)[0] == 200
    # Blanks after the last line end are no cut.
    svc.write_settings(full + "  ")
    assert call(admin, "POST", "/-/reload", b"{}", {**CHANGING, **auth})[0] == 200


def test_a_file_cut_mid_line_starts_with_a_warning_and_fails_the_check(service):
    admin = free_port()
    svc = service({"adminPort": str(admin), "serverCheckTask": "no", "adminToken": "tok"}, start=False)
    svc.write_settings(without_token(svc) + "adminToken=t")
    svc.start(write_settings=False)
    svc.wait_for("warning: ./config/application.properties ends in the middle of a line, as a save cut short "
                 "leaves it: its last setting may be cut too")
    # No settings were in force before: it starts with what it read.
    svc.wait_for("admin port listening on")
    assert call(admin, "GET", "/api/silences", headers={"Authorization": "Bearer t"})[0] == 200
    done = run(["--check-config"], svc.workdir)
    assert done.returncode == 1
    assert "problem: ./config/application.properties ends in the middle of a line" in done.stdout.decode()


def test_an_open_console_is_warned_of_at_start_and_at_each_reload(service):
    svc, admin = with_admin(service, {"adminAddress": "0.0.0.0", "serverCheckTask": "no"})
    warning = "warning: the console on 0.0.0.0 answers other hosts without adminToken"
    svc.wait_for(warning)
    assert post_reload(admin)[0] == 200
    svc.wait_for(warning, count=2)


DD_OK = b'{"errcode":0,"errmsg":"ok"}'
# Test sends that run at once at most.
CONSOLE_SENDS = 4


def thread_count(svc):
    with open(f"/proc/{svc.proc.pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def test_sends_beyond_the_free_workers_get_503_and_the_threads_stay_bounded(service):
    release = threading.Event()
    lock = threading.Lock()
    under_way = [0, 0]  # now, most at once

    def slow(request):
        with lock:
            under_way[0] += 1
            under_way[1] = max(under_way[1], under_way[0])
        release.wait(PATIENCE)
        with lock:
            under_way[0] -= 1
        return 200, DD_OK

    with RecordingPeer(respond=slow) as peer:
        svc, admin = with_admin(service, {"ddApiUrl": base_url(peer), "ddAccessToken": "T",
                                          "serverCheckTask": "no"})
        before = thread_count(svc)
        answers = []

        def send(i):
            answers.append(call_with_headers(admin, "POST", "/api/test-send",
                                             json.dumps({"text": f"test {i}"}).encode(), CHANGING))

        senders = [threading.Thread(target=send, args=(i,)) for i in range(16)]
        most = before
        for t in senders:
            t.start()
        # Those that found no free place are answered at once, while the
        # others wait for the peer.
        deadline = time.monotonic() + PATIENCE
        while len(answers) < 16 - CONSOLE_SENDS and time.monotonic() < deadline:
            most = max(most, thread_count(svc))
            time.sleep(0.02)
        most = max(most, thread_count(svc))
        release.set()
        for t in senders:
            t.join(PATIENCE)
        assert not any(t.is_alive() for t in senders), "a test send hangs"
        # Every place is given back.
        status, _, answer = call_with_headers(admin, "POST", "/api/test-send", b'{"text":"again"}', CHANGING)
        assert status == 200 and answer["results"][0]["outcome"] == "delivered", answer
    statuses = sorted(status for status, _, _ in answers)
    assert set(statuses) <= {200, 503} and 503 in statuses and 200 in statuses, answers
    busy = next(a for a in answers if a[0] == 503)
    assert "test sends are under way" in busy[2]["error"] and busy[1].get("Retry-After"), busy
    assert under_way[1] <= CONSOLE_SENDS
    # The workers and the transfer thread, with room to spare, but nothing
    # for each request.
    assert most <= before + CONSOLE_SENDS + 4, (before, most)


def test_test_sends_keep_to_the_robots_pace_that_the_alerts_share(service):
    with RecordingPeer(body=DD_OK) as peer:
        svc, admin = with_admin(service, {"ddApiUrl": base_url(peer), "ddAccessToken": "T",
                                          "retryMinutes": "60", "serverCheckTask": "no"})
        start = time.monotonic()
        # A DingTalk robot takes 20 messages a minute.
        for i in range(18):
            assert post_alert(svc, content=f"alert {i}") == (200, b"")
        outcomes = []
        for i in range(4):
            status, _, answer = call_with_headers(admin, "POST", "/api/test-send",
                                                  json.dumps({"text": f"test {i}"}).encode(), CHANGING)
            assert status == 200, answer
            outcomes.append(answer["results"][0]["outcome"])
        assert post_alert(svc, content="one more") == (200, b"")
        assert time.monotonic() - start < 60, "the minute of the pace ran out before the test did"
        assert outcomes == ["delivered", "delivered", "held_back", "held_back"]
        assert len(peer.requests) == 20
        # The alert after them waits for the pace; the held test sends are
        # not kept.
        status, answer = call(admin, "GET", "/api/status", headers={})
        assert answer["pending"] == 1, answer

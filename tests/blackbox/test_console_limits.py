"""What the console keeps within bounds: silences of a size and number its
file holds, comments that cannot forge log lines, a recent-alerts listing
that includes alerts no channel took, and reloads that would leave the relay
deaf or its console open."""

import json
import time

import pytest

from conftest import PATIENCE, wait_until
from test_admin_port import with_admin
from test_reload import post_reload, rewrite
from test_silences import add, call, listed, post_alert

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


def test_an_alert_that_no_channel_takes_is_among_the_recent_alerts(service):
    svc, admin = with_admin(service)
    assert post_alert(svc, content="nobody listens", groups="db") == (200, b"")
    status, answer = call(admin, "GET", "/api/alerts", headers={})
    assert status == 200
    assert [a["content"] for a in answer["alerts"]] == ["nobody listens"]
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


def test_an_open_console_is_warned_of_at_start_and_at_each_reload(service):
    svc, admin = with_admin(service, {"adminAddress": "0.0.0.0", "serverCheckTask": "no"})
    warning = "warning: the console on 0.0.0.0 answers other hosts without adminToken"
    svc.wait_for(warning)
    assert post_reload(admin)[0] == 200
    svc.wait_for(warning, count=2)

"""Reloading the settings without a restart: on SIGHUP and on POST /-/reload
of the admin port. A file without problems applies from the next alert on;
a broken one keeps the settings in force and says why; an alert already on
its way ends with the settings it started with; the ports change at the
next start; waiting retries follow the new destinations.

The DingTalk and WeCom robots of these tests talk to one recording peer;
each robot's key names it (DDKEY, DDKEY-ops, WXKEY), so that the peer's
record tells which robot each request came from and with which token."""

import http.client
import json
import signal
import threading
import urllib.parse

import pytest

from conftest import PATIENCE, free_port, wait_until
from peers import RecordingPeer
from test_admin_port import with_admin
from test_chat_channels import base_url, post_alert
from test_retries import spool_files

DINGTALK_OK = b'{"errcode":0,"errmsg":"ok"}'
CHANGES = {"Content-Type": "application/json", "X-Requested-With": "kestrix-console"}


def post_reload(admin):
    conn = http.client.HTTPConnection("127.0.0.1", admin, timeout=PATIENCE)
    try:
        conn.request("POST", "/-/reload", body=b"{}", headers=CHANGES)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def tokens(peer):
    """The access token of each DingTalk request, in order."""
    out = []
    for req in list(peer.requests):
        url = urllib.parse.urlsplit(req.path)
        if url.path == "/robot/send":
            out.append(urllib.parse.parse_qs(url.query)["access_token"][0])
    return out


def settings_with(peer, **keys):
    return {"ddApiUrl": base_url(peer), "wecomApiUrl": base_url(peer), "serverCheckTask": "no", **keys}


def rewrite(svc, **keys):
    """Writes the settings file anew: the service's own ports and `keys`."""
    keys = {"msgPort": svc.settings["msgPort"], "adminPort": svc.settings["adminPort"], **keys}
    svc.write_settings("".join(f"{k}={v}\n" for k, v in keys.items()))


def reload_by(how, svc, admin, count):
    """Reloads by SIGHUP or by POST and waits for the `count`th outcome line;
    returns the POST's answer (None for the signal)."""
    answer = None
    if how == "sighup":
        svc.proc.send_signal(signal.SIGHUP)
    else:
        answer = post_reload(admin)
    svc.wait_for(r"settings (not )?reloaded", count=count)
    return answer


@pytest.mark.parametrize("how", ["sighup", "post"])
def test_reload_brings_a_new_robot_to_the_next_alert(service, how):
    with RecordingPeer(body=DINGTALK_OK) as peer:
        svc, admin = with_admin(service, settings_with(peer, ddAccessToken="DDKEY"))
        post_alert(svc, {"content": "before", "groups": "ops"})
        assert tokens(peer) == ["DDKEY"]

        rewrite(svc, **settings_with(peer, ddAccessToken="DDKEY", **{"ddAccessToken.ops": "DDKEY-ops"}))
        answer = reload_by(how, svc, admin, 1)
        assert answer in (None, (200, {"reloaded": True}))
        assert "settings reloaded" in svc.stdout
        post_alert(svc, {"content": "after", "groups": "ops"})
        assert tokens(peer) == ["DDKEY", "DDKEY", "DDKEY-ops"]
        assert "changes at the next start" not in svc.stdout


# Lines that break the settings file, and the problem the log names.
BROKEN = [
    ("unknown key", "ddAccesToken=DDKEY-new\n", 'unknown key "ddAccesToken"'),
    ("bad port", "ddAccessToken=DDKEY-new\nadminPort=99999\n", 'adminPort "99999" is not a port'),
    ("bad URL", "ddAccessToken=DDKEY-new\nddApiUrl=ftp://x\n", "ddApiUrl is not an http(s) URL"),
    ("unreadable cluster database", "ddAccessToken=DDKEY-new\nclusterDatabase=postgresql://relay@[::1/kestrix\n",
     "clusterDatabase is no connection string libpq reads"),
    ("no file", None, "open ./config/application.properties"),
]


@pytest.mark.parametrize("what,text,problem", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_broken_file_keeps_the_settings_in_force_and_says_why(service, what, text, problem):
    with RecordingPeer(body=DINGTALK_OK) as peer:
        svc, admin = with_admin(service, settings_with(peer, ddAccessToken="DDKEY"))
        conf = svc.workdir / "config" / "application.properties"
        if text is None:
            conf.unlink()
        else:
            conf.write_text(conf.read_text() + text)  # the later line of a key wins
        status, body = post_reload(admin)
        assert status == 400 and body["reloaded"] is False, body
        assert any(problem in p for p in body["problems"]), body
        lines = svc.wait_for(r"settings not reloaded: [^\n]*")
        assert len(lines) == 1 and problem in lines[0], lines
        # The signal's reload says the same in one line.
        svc.proc.send_signal(signal.SIGHUP)
        lines = svc.wait_for(r"settings not reloaded: [^\n]*", count=2)
        assert problem in lines[1], lines
        assert "settings reloaded" not in svc.stdout
        post_alert(svc, {"content": "still the old robot"})
        assert tokens(peer) == ["DDKEY"]


def test_an_alert_in_flight_keeps_the_settings_it_started_with(service):
    """The WeCom robot comes before DingTalk in every alert and answers
    only when the test lets it; meanwhile a reload changes the DingTalk
    token. The alert on its way still sends the old one."""
    release = threading.Event()

    def respond(req):
        if req.path.startswith("/cgi-bin/webhook/send"):
            release.wait(PATIENCE)
        return 200, DINGTALK_OK

    with RecordingPeer(respond=respond) as peer:
        keys = settings_with(peer, qywxAccessToken="WXKEY", ddAccessToken="DDKEY-old")
        svc, admin = with_admin(service, keys)
        done = threading.Thread(target=post_alert, args=(svc, {"content": "in flight"}))
        done.start()
        try:
            assert wait_until(lambda: any(r.path.startswith("/cgi-bin/webhook/send") for r in peer.requests))
            rewrite(svc, **{**keys, "ddAccessToken": "DDKEY-new"})
            assert post_reload(admin) == (200, {"reloaded": True})
        finally:
            release.set()
            done.join(PATIENCE)
        assert not done.is_alive()
        assert tokens(peer) == ["DDKEY-old"]
        post_alert(svc, {"content": "next"})
        assert tokens(peer) == ["DDKEY-old", "DDKEY-new"]


def test_ports_change_at_the_next_start_and_the_rest_applies(service):
    with RecordingPeer(body=DINGTALK_OK) as peer:
        svc, admin = with_admin(service, settings_with(peer, ddAccessToken="DDKEY"))
        rewrite(svc, **settings_with(peer, ddAccessToken="DDKEY-new", adminAddress="127.0.0.2", retryMinutes="60"),
                msgPort=str(free_port()), adminPort=str(free_port()))
        assert post_reload(admin) == (200, {"reloaded": True})
        svc.wait_for("settings reloaded")
        out = svc.stdout
        for key in ("msgPort", "adminPort", "adminAddress", "retryMinutes"):
            assert f"{key} changes at the next start" in out, out
        assert out.index("retryMinutes changes") < out.index("settings reloaded")
        # Both ports still answer as before; the new token is used.
        post_alert(svc, {"content": "after"})
        assert tokens(peer) == ["DDKEY-new"]
        assert post_reload(admin)[0] == 200


def test_waiting_retries_follow_the_reloaded_destinations(service):
    """Both robots fail for now until the reload; it gives the default one
    a new token, which the peer takes, and removes "ops": the default's
    delivery goes out with the new token, the one of "ops" is set aside in
    ./spool/orphaned/, where the operator can take it back."""

    def respond(req):
        if "access_token=DDKEY-new" in req.path:
            return 200, DINGTALK_OK
        return 503, b"busy"

    with RecordingPeer(respond=respond) as peer:
        keys = settings_with(peer, ddAccessToken="DDKEY", retryMinutes="60", retryBaseSeconds="1")
        svc, admin = with_admin(service, {**keys, "ddAccessToken.ops": "DDKEY-ops"})
        post_alert(svc, {"content": "waits", "groups": "ops"})
        svc.wait_for(r"\[ops\] dingtalk: failed for now, kept in the spool")
        assert len(spool_files(svc)) == 2
        rewrite(svc, **{**keys, "ddAccessToken": "DDKEY-new"})
        assert post_reload(admin) == (200, {"reloaded": True})
        gone = svc.wait_for(r"[^\n]*its destination is gone after the reload[^\n]*")
        assert len(gone) == 1 and "1 pending deliveries of [ops] dingtalk set aside" in gone[0], gone
        assert wait_until(lambda: "DDKEY-new" in tokens(peer))
        assert wait_until(lambda: spool_files(svc) == [])
        assert tokens(peer).count("DDKEY-new") == 1
        aside = list((svc.workdir / "spool" / "orphaned").iterdir())
        assert len(aside) == 1 and "waits" in aside[0].read_text(encoding="utf-8"), aside
        assert "given up" not in svc.stdout

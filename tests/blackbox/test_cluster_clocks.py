"""Relays whose wall clocks disagree with the database's, under libfaketime:
every time that relays compare with one another follows the database's
clock, so a relay hours ahead keeps to a silence made on another relay,
takes a copy of a notification another relay relayed as a duplicate,
writes its deliveries' first attempts and its alerts' arrival on the
database's clock, and sends no second outage alert while the first one's
marker holds. (A relay ahead that gives up another relay's deliveries
early, and its warning at start, are in test_cluster_faults.py.)"""

import re
import time

from conftest import PATIENCE, free_port, wait_until
from peers import RecordingPeer
from test_cluster_console import admin_of, alerts, entry
from test_cluster_faults import count
from test_cluster_watch import FEISHU_OK, OURS, TAKEOVER, failed_checks
from test_server_watch import SPEED, faked
from test_silences import add, listed, post_alert, script_recording_to, script_texts
from test_sources import am_alert, notification, post, relay_settings, texts_to

AHEAD_WARNING = r"cluster database: this relay's clock is 7\d\d\d s ahead of the database's"


def on_time_and_ahead(relays, settings, admin=True):
    """Relay a on the machine's clock, relay b two hours ahead of it, once
    b has measured how far off it is."""
    [on_time] = relays(settings, count=1, admin=admin)
    [ahead] = relays(settings, count=1, admin=admin, env=faked("+7200")["env"])
    ahead.wait_for(AHEAD_WARNING)
    return on_time, ahead


# The drill: a 60-minute silence was ignored by a relay 61.7 minutes ahead.
def test_a_silence_made_on_one_relay_holds_on_a_relay_two_hours_ahead(relays, postgres, tmp_path):
    settings = {"clusterDatabase": postgres.create_database(), "warnScript": script_recording_to(tmp_path)}
    on_time, ahead = on_time_and_ahead(relays, settings)
    silence = add(admin_of(on_time), groups="db", minutes=60, comment="maintenance")
    # The relay ahead reads the silences every second; one that ended by
    # its own clock would never be listed.
    assert wait_until(lambda: [s["id"] for s in listed(admin_of(ahead))] == [silence]), ahead.stdout
    assert post_alert(ahead, content="db1 disk full", groups="db") == (200, b"")
    ahead.wait_for(f"silenced by {silence}: maintenance")
    assert script_texts(ahead) == []


# The copy of a notification that the second Alertmanager of a pair sends
# to a relay two hours ahead is within the five minutes of the first.
def test_a_pairs_copy_on_a_relay_two_hours_ahead_is_still_a_duplicate(relays, postgres):
    with RecordingPeer(body=b'{"errcode":0,"errmsg":"ok"}') as peer:
        on_time, ahead = on_time_and_ahead(
            relays, relay_settings(peer, clusterDatabase=postgres.create_database()), admin=False)
        doc = notification([am_alert("HighCPU", "db1")])
        assert post(on_time, "/alertmanager/db", doc)[0] == 200
        assert wait_until(lambda: len(texts_to(peer, "DDKEY-db")) == 1)
        assert post(ahead, "/alertmanager/db", doc)[0] == 200
        ahead.wait_for(r"alertmanager: duplicate of a notification taken at [\d-]+ [\d:]+, not relayed\n")
        assert len(texts_to(peer, "DDKEY-db")) == 1


# What a relay two hours ahead writes carries the database's time: the
# first attempt of a delivery it keeps, and the arrival of an alert, which
# orders the recent alerts of all relays.
def test_a_relay_two_hours_ahead_writes_the_databases_time(relays, postgres):
    uri = postgres.create_database()
    with RecordingPeer(status=500, body=b"busy") as feishu:
        settings = {"clusterDatabase": uri, "fsWebhook": feishu.url("/open-apis/bot/v2/hook/HOOK"),
                    "retryMinutes": "60", "retryBaseSeconds": "300"}
        on_time, ahead = on_time_and_ahead(relays, settings)
        assert post_alert(ahead, content="first, on the relay ahead") == (200, b"")
        posted = time.monotonic()
        assert count(postgres, uri, "SELECT count(*) FROM kestrix_pending WHERE abs(first_attempt - "
                                    "extract(epoch FROM clock_timestamp()) * 1000) < 60000") == 1
        # The second alert comes well after the first, further than the
        # offset's measure may be off.
        assert wait_until(lambda: entry(on_time, "first, on the relay ahead") is not None), on_time.stdout
        while time.monotonic() - posted < 1:
            time.sleep(0.05)
        assert post_alert(on_time, content="second, on the relay on time") == (200, b"")
        for svc in (on_time, ahead):
            assert wait_until(lambda: len(alerts(svc)) == 2), svc.stdout
            assert [a["content"] for a in alerts(svc)] == ["second, on the relay on time",
                                                           "first, on the relay ahead"]


# The drill: with a relay an hour ahead, the second outage alert came an
# hour early. Here the relay that sent the first alert dies and one three
# hours ahead takes the check over: its failed checks send nothing while
# the first alert's marker holds. Both run 60 times faster (test_server_watch).
def test_a_relay_three_hours_ahead_that_takes_the_check_over_sends_no_second_outage_alert(relays, postgres):
    with RecordingPeer(body=FEISHU_OK) as first_peer, RecordingPeer(body=FEISHU_OK) as ahead_peer:
        settings = {"clusterDatabase": postgres.create_database() + "?connect_timeout=600",
                    "serverUrl": f"http://127.0.0.1:{free_port()}"}
        [first] = relays({**settings, "fsWebhook": first_peer.url("/hook")}, count=1,
                         env=faked(f"+0 x{SPEED}")["env"])
        first.wait_for(re.escape(OURS))
        assert wait_until(lambda: len(first_peer.requests) == 1), first.stdout
        first.proc.kill()
        first.wait_exit()

        [ahead] = relays({**settings, "fsWebhook": ahead_peer.url("/hook")}, count=1,
                         env=faked(f"+10800 x{SPEED}")["env"])
        ahead.wait_for(r"cluster database: this relay's clock is 10\d\d\d s ahead of the database's")
        ahead.wait_for(re.escape(OURS), timeout=TAKEOVER)
        assert wait_until(lambda: failed_checks(ahead) >= 2, timeout=PATIENCE), ahead.stdout
        assert ahead_peer.requests == [], ahead.stdout
        assert len(first_peer.requests) == 1

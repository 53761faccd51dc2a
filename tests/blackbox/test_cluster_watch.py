"""Two relays on one database and the server watch, under libfaketime as in
test_server_watch.py: one relay at a time checks the monitoring server,
another takes the check over when it dies or stands still past its lease
(and the one that stood still does not check when it wakes), and the
unreachable alert goes
out once per two hours from the relays together. Each relay sends to a
Feishu peer of its own, which tells who sent."""

import re
import time

import pytest

from conftest import PATIENCE, free_port, wait_until
from peers import RecordingPeer
from test_server_watch import DOWN_TEXT, ERROR, LATE, SPEED, START, faked, stamp_of

OURS = "server watch: this relay runs the server check"
THEIRS = "server watch: another relay runs the server check"
SENT = "message send result: "
FEISHU_OK = b'{"code":0}'

# A relay that dies ends the session of its lease; the others try every
# 10 s. One that stands still keeps it for 30 s.
TAKEOVER = 60


def failed_checks(svc):
    return len(re.findall(re.escape(ERROR) + r"\S", svc.stdout))


def alerts(peers):
    return [r for peer in peers for r in peer.requests]


def start_pair(relays, postgres, peers):
    """Two relays whose server checks all fail, each sending to its peer;
    returns them as (the one that runs the check, the other)."""
    # libpq times its connect_timeout on the wall clock, which runs 60 times
    # faster here: 600 faked seconds are 10 real ones.
    pair = relays({"clusterDatabase": postgres.create_database() + "?connect_timeout=600",
                   "serverUrl": f"http://127.0.0.1:{free_port()}"},
                  start=False, env=faked(f"+0 x{SPEED}")["env"])
    for svc, peer in zip(pair, peers):
        svc.settings["fsWebhook"] = peer.url("/hook")
        svc.start()
    for svc in pair:
        svc.wait_for(f"{OURS}|{THEIRS}")
    watching = [svc for svc in pair if OURS in svc.stdout]
    assert len(watching) == 1, [svc.stdout for svc in pair]
    other = pair[1] if watching[0] is pair[0] else pair[0]
    assert THEIRS in other.stdout, other.stdout
    return watching[0], other


def kill_and_take_over(watching, other, peers):
    """The relay that runs the check has sent the one alert and failed two
    more checks; it is killed, and the other takes the check over and fails
    two checks of its own, still without a second alert."""
    assert wait_until(lambda: failed_checks(watching) >= 3), watching.stdout
    sent = alerts(peers)
    assert len(sent) == 1 and DOWN_TEXT in sent[0].body.decode(), watching.stdout
    assert peers[0 if watching.settings["clusterNode"] == "a" else 1].requests == sent
    assert START not in other.stdout, other.stdout

    watching.proc.kill()
    watching.wait_exit()
    killed = time.monotonic()
    other.wait_for(re.escape(OURS), timeout=TAKEOVER)
    assert time.monotonic() - killed < TAKEOVER
    assert wait_until(lambda: failed_checks(other) >= 2), other.stdout
    assert len(alerts(peers)) == 1, other.stdout


def test_the_relay_that_watches_dies_and_the_other_takes_over_without_a_second_alert(relays, postgres):
    with RecordingPeer(body=FEISHU_OK) as pa, RecordingPeer(body=FEISHU_OK) as pb:
        watching, other = start_pair(relays, postgres, (pa, pb))
        kill_and_take_over(watching, other, (pa, pb))


def starts(svc):
    return svc.stdout.count(START)


# The relay that runs the check stands still (SIGSTOP) until the other has
# taken its lease over and checked. Awake, it finds its lease gone: the
# check it missed meanwhile is not run, and the other goes on alone. The
# lease runs 30 real seconds.
@pytest.mark.slow
def test_a_relay_paused_past_its_lease_hands_the_check_over_and_does_not_check_when_it_wakes(relays, postgres):
    with RecordingPeer(body=FEISHU_OK) as pa, RecordingPeer(body=FEISHU_OK) as pb:
        watching, other = start_pair(relays, postgres, (pa, pb))
        # Paused between two checks, once the first failed check has sent
        # its alert: this drill is about the turn, not about an alert that
        # stands still half sent.
        assert wait_until(lambda: failed_checks(watching) >= 1), watching.stdout
        watching.wait_for(re.escape(SENT))
        watching.pause()
        try:
            other.wait_for(re.escape(OURS), timeout=TAKEOVER)
            assert wait_until(lambda: failed_checks(other) >= 1), other.stdout
        finally:
            watching.resume()
        checked = starts(watching)
        watching.wait_for(f"{re.escape(THEIRS)}|this relay's turn ran out while it stood still")
        # Another of the other's checks: the woken relay's missed one would
        # have come at once.
        others = failed_checks(other)
        assert wait_until(lambda: failed_checks(other) > others), other.stdout
        assert starts(watching) == checked, watching.stdout
        assert len(alerts((pa, pb))) == 1, (watching.stdout, other.stdout)


@pytest.mark.slow
def test_the_next_alert_comes_from_the_other_relay_once_the_two_hours_are_over(relays, postgres):
    with RecordingPeer(body=FEISHU_OK) as pa, RecordingPeer(body=FEISHU_OK) as pb:
        watching, other = start_pair(relays, postgres, (pa, pb))
        kill_and_take_over(watching, other, (pa, pb))
        # The marker ends 7200 faked seconds after the first alert, on the
        # first relay's clock; the other's started later and runs behind.
        assert wait_until(lambda: len(alerts((pa, pb))) >= 2, timeout=7200 / SPEED + PATIENCE), other.stdout
        assert len(alerts((pa, pb))) == 2
        # The peer has the text before the relay logs the answer.
        other.wait_for(re.escape(SENT))
        first, second = stamp_of(watching.stdout, SENT), stamp_of(other.stdout, SENT)
        assert (second - first).total_seconds() >= 7200 - LATE, (watching.stdout, other.stdout)

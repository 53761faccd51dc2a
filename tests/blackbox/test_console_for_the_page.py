"""What the console's page asks of the API beyond the alerts: who made each
silence and when, the silences that ended in the last day, every
destination with its route, mentions and format, and a test send to one
destination alone."""

import datetime
import json
import re

from conftest import PATIENCE
from peers import RecordingPeer
from test_admin_port import with_admin
from test_chat_channels import base_url
from test_console_api import CHANGING, call

RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}$")


def add(admin, **fields):
    status, _, answer = call(admin, "POST", "/api/silences", json.dumps(fields, ensure_ascii=False).encode(),
                             CHANGING)
    return status, answer


def listing(admin):
    status, _, answer = call(admin, "GET", "/api/silences")
    assert status == 200, answer
    return answer


def test_who_made_a_silence_and_when_and_the_ended_ones_of_the_last_day(service):
    svc, admin = with_admin(service)
    before = datetime.datetime.now().astimezone().replace(microsecond=0)
    status, made = add(admin, groups="db", minutes=30, comment="主库维护", createdBy="值班-王伟")
    assert status == 201, made
    status, anonymous = add(admin, contains="disk", minutes=5)
    assert status == 201, anonymous
    assert add(admin, groups="db", minutes=5, createdBy="x" * 257) == \
        (400, {"error": '"createdBy" is longer than 256 bytes'})
    assert add(admin, groups="db", minutes=5, createdBy=7)[0] == 400

    doc = listing(admin)
    assert doc["ended"] == []
    first, second = doc["silences"]
    assert first["createdBy"] == "值班-王伟" and "createdBy" not in second, doc
    created = datetime.datetime.fromisoformat(first["created"])
    assert RFC3339.match(first["created"]) and before <= created <= before + datetime.timedelta(seconds=PATIENCE)

    # Ended by hand: listed apart, its end the moment it was ended, with
    # who made it; the restart keeps the active one and its maker.
    assert call(admin, "DELETE", f"/api/silences/{made['id']}", b"", CHANGING)[0] == 204
    status, kept = add(admin, levels="1", minutes=60, createdBy="ops")
    assert status == 201, kept
    doc = listing(admin)
    assert [s["id"] for s in doc["silences"]] == [anonymous["id"], kept["id"]]
    [ended] = doc["ended"]
    assert {k: ended[k] for k in ("id", "groups", "comment", "createdBy")} == \
        {"id": made["id"], "groups": "db", "comment": "主库维护", "createdBy": "值班-王伟"}
    assert before <= datetime.datetime.fromisoformat(ended["until"]) <= datetime.datetime.now().astimezone()
    saved = json.loads((svc.workdir / "state" / "silences.json").read_text())
    assert [s.get("createdBy") for s in saved["silences"]] == [None, "ops"]
    svc.stop()
    svc.start()
    svc.wait_for("admin port listening on", count=2, timeout=PATIENCE)
    again = listing(admin)["silences"]
    assert [(s["id"], s.get("createdBy")) for s in again] == [(anonymous["id"], None), (kept["id"], "ops")]
    assert again[1]["created"] == doc["silences"][1]["created"]


def test_each_destination_with_its_route_mentions_and_format_and_a_test_of_one_alone(service):
    with RecordingPeer(body=b'{"errcode":0,"errmsg":"ok"}') as peer:
        svc, admin = with_admin(service, {
            "ddApiUrl": base_url(peer), "wecomApiUrl": base_url(peer), "serverCheckTask": "no",
            "ddAccessToken": "DDKEY", "ddAtMobiles": "13800000000, 13900000000", "mentionLevels": "3,4",
            "ddAccessToken.db": "DDKEY-db", "groups.db": "db,mysql", "levels.db": "2,3", "ddAtAll.db": "no",
            "qywxAccessToken": "WXKEY", "qywxAccessToken.ops": "WXKEY-ops", "groups.ops": "*",
            "qywxMentionedMobiles.ops": "13700000000", "defaultRoute": "unmatched"})
        status, _, doc = call(admin, "GET", "/api/destinations")
        assert status == 200, doc
        listed = {d["label"]: (d["route"], d["mentions"], d["format"]) for d in doc["destinations"]}
        default = {"default": True, "unmatchedOnly": True}
        nobody = {"who": [], "everyone": False, "levels": []}
        assert listed == {
            "wecom_robot": (default, nobody, "markdown"),
            "ops wecom_robot": ({"default": False, "groups": ["*"], "everyGroup": True, "levels": []},
                                {"who": ["13700000000"], "everyone": False, "levels": []},
                                "markdown, text when it mentions"),
            "dingtalk": (default, {"who": ["13800000000", "13900000000"], "everyone": False, "levels": ["3", "4"]},
                         "text"),
            "db dingtalk": ({"default": False, "groups": ["db", "mysql"], "everyGroup": False, "levels": ["2", "3"]},
                            nobody, "text"),
        }, doc
        assert [(d["kind"], d["name"]) for d in doc["destinations"]] == \
            [("wecom_robot", ""), ("wecom_robot", "ops"), ("dingtalk", ""), ("dingtalk", "db")]

        # A test of one destination reaches it alone; one that is not on
        # is 404 and sends nothing.
        body = json.dumps({"text": "测试 one", "kind": "dingtalk", "name": "db"}, ensure_ascii=False).encode()
        status, _, answer = call(admin, "POST", "/api/test-send", body, CHANGING)
        assert (status, answer) == (200, {"results": [
            {"kind": "dingtalk", "name": "db", "outcome": "delivered", "reason": ""}]}), answer
        assert len(peer.requests) == 1 and "access_token=DDKEY-db" in peer.requests[0].path
        assert "测试 one" in peer.requests[0].body.decode()
        for wrong, code in (({"kind": "dingtalk", "name": "web"}, 404), ({"kind": "feishu"}, 404),
                            ({"name": "db"}, 400), ({"kind": 1}, 400)):
            status, _, answer = call(admin, "POST", "/api/test-send",
                                     json.dumps({"text": "x", **wrong}).encode(), CHANGING)
            assert status == code, (wrong, answer)
        assert len(peer.requests) == 1
        status, _, answer = call(admin, "POST", "/api/test-send", json.dumps({"text": "all"}).encode(), CHANGING)
        assert status == 200 and len(answer["results"]) == 4 and len(peer.requests) == 5, answer

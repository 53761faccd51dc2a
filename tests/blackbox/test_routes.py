"""Routes seen from outside: named destinations beside each kind's default
one (robots, mail and WeCom application recipients), chosen by the alert's
groups and level; defaultRoute=unmatched; the mentions each robot receives;
the "[NAME] " log prefix and the destination label of the metrics; each
destination's own retries; --check-config and --test-send per destination.

A robot's key in these tests names its destination: DDKEY (the default
DingTalk robot), DDKEY-db (the DingTalk robot "db"), WXKEY-..., FSHOOK-...,
so that the peer's record tells which destination each request came from."""

import json
import re
import threading
import urllib.parse

import pytest

from conftest import free_port, server_ssl_context, wait_until
from peers import RecordingPeer
from test_admin_port import request, with_admin
from test_chat_channels import DD_SECRET, FS_SECRET, base_url, feishu_document, https_peer, post_alert, wecom_api
from test_check_config import CLEAN, check
from test_command_line import run
from test_mail import PASSWORD, USER, MailPeer, listening
from test_retries import alert_texts, spool_files
from test_server_watch import DOWN_TEXT, SPEED, faked

HOOK = "/open-apis/bot/v2/hook/"
KEY_PREFIX = {"dingtalk": "DDKEY", "wecom_robot": "WXKEY", "feishu": "FSHOOK"}
KIND_OF_PREFIX = {prefix: kind for kind, prefix in KEY_PREFIX.items()}
# The order of the kinds in the channel table.
KINDS = ["wecom_app", "wecom_robot", "dingtalk", "feishu", "mail", "alert_script"]
DINGTALK_OK = b'{"errcode":0,"errmsg":"ok"}'


def robot_key(kind, name=None):
    return KEY_PREFIX[kind] + (f"-{name}" if name else "")


def robot(kind, name, peer):
    """The settings of one robot destination; `name` None: the default one."""
    dot = f".{name}" if name else ""
    key = robot_key(kind, name)
    if kind == "dingtalk":
        return {f"ddAccessToken{dot}": key}
    if kind == "wecom_robot":
        return {f"qywxAccessToken{dot}": key}
    return {f"fsWebhook{dot}": peer.url(HOOK + key)}


def api_bases(peer):
    return {"ddApiUrl": base_url(peer), "wecomApiUrl": base_url(peer)}


def destination_of(req):
    """"NAME kind" of the robot a request went to, "kind" for a default one."""
    url = urllib.parse.urlsplit(req.path)
    query = urllib.parse.parse_qs(url.query)
    if url.path == "/robot/send":
        key = query["access_token"][0]
    elif url.path == "/cgi-bin/webhook/send":
        key = query["key"][0]
    else:
        assert url.path.startswith(HOOK), req.path
        key = url.path[len(HOOK):]
    prefix, _, name = key.partition("-")
    kind = KIND_OF_PREFIX[prefix]
    return f"{name} {kind}" if name else kind


def in_delivery_order(destinations):
    """Kinds in table order; within a kind the default, then names in order."""
    def order(destination):
        name, _, kind = destination.rpartition(" ")
        return KINDS.index(kind), name
    return sorted(destinations, key=order)


def log_lines(console, name=None):
    """The "message send result" lines of one destination (None: defaults)."""
    prefix = re.escape(f"[{name}] ") if name else ""
    return re.findall(rf"\.cpp:\d+: {prefix}message send result: ", console)


def assert_no_key(svc):
    for text in (svc.stdout, svc.log_text()):
        for secret in [*KEY_PREFIX.values(), DD_SECRET, FS_SECRET]:
            assert secret not in text


# --- routing by groups and level ---

def routed_settings(peer, default_route):
    # Written in an order other than the names', which decide the order of
    # delivery within a kind. Only the default robots sign and mention.
    settings = {
        **api_bases(peer),
        **robot("dingtalk", "oncall", peer), "groups.oncall": "*", "levels.oncall": "3,4",
        **robot("feishu", "web", peer),
        "groups.db": "db,mysql", **robot("feishu", "db", peer), **robot("dingtalk", "db", peer),
        **robot("dingtalk", None, peer), "ddSecret": DD_SECRET, "ddAtMobiles": "13800000000",
        **robot("feishu", None, peer), "fsTitle": "Ops", "fsSecret": FS_SECRET,
        "warnScript": "echo>>ran.txt",
    }
    if default_route:
        settings["defaultRoute"] = default_route
    return settings


ALL_NAMED = ["db dingtalk", "oncall dingtalk", "db feishu", "web feishu"]
ROUTE_CASES = [
    # the alert's fields, the named destinations it reaches
    ({"groups": "db"}, ["db dingtalk", "db feishu"]),
    ({"groups": "mysql", "warnLevel": "3"}, ["db dingtalk", "oncall dingtalk", "db feishu"]),
    ({"groups": "web;db"}, ["db dingtalk", "db feishu", "web feishu"]),
    ({"groups": ";, web ,,other; "}, ["web feishu"]),
    ({"groups": "db web", "warnLevel": "4"}, ALL_NAMED),
    ({"groups": "web", "warnLevel": "34"}, ["web feishu"]),
    ({"groups": "web", "warnLevel": " 3 "}, ["oncall dingtalk", "web feishu"]),
    ({"warnLevel": "3"}, ["oncall dingtalk"]),
    ({"groups": "oncall"}, []),
    ({"groups": "DB,Web"}, []),
    ({"groups": "dbx,my,sql,we"}, []),
    ({"groups": ",; ;", "warnLevel": "2"}, []),
    ({}, []),
]


def dingtalk_mentioning(text, phones):
    return ('{"msgtype":"text","at":{"atMobiles":[' + ",".join(f'"{p}"' for p in phones) +
            '],"isAtAll":false},"text":{"content":"' + text + "\\n" + " ".join(f"@{p}" for p in phones) +
            '"}}').encode()


def dingtalk_plain(text):
    return ('{"msgtype":"text","at":{"isAtAll":true},"text":{"content":"' + text + '"}}').encode()


def assert_routed_document(req, destination, text):
    """The default robots sign and mention; the named ones take none of
    their settings."""
    if destination == "dingtalk":
        assert re.fullmatch(r"/robot/send\?access_token=DDKEY&timestamp=\d+&sign=\S+", req.path), req.path
        assert req.body == dingtalk_mentioning(text, ["13800000000"])
    elif destination.endswith(" dingtalk"):
        assert req.path == "/robot/send?access_token=" + robot_key("dingtalk", destination.split()[0])
        assert req.body == dingtalk_plain(text)
    elif destination == "feishu":
        assert re.fullmatch(rb'\{"timestamp":"\d+","sign":"[A-Za-z0-9+/]{43}=",(.*)', req.body).group(1) == \
            feishu_document("Ops", text)[1:]
    else:
        assert req.body == feishu_document("KESTRIX监测告警", text)


@pytest.mark.parametrize("default_route", [None, "unmatched"])
def test_alerts_reach_the_destinations_their_groups_and_level_name(service, test_ca, default_route):
    with https_peer(test_ca) as peer:
        svc = service(routed_settings(peer, default_route), env={"SSL_CERT_FILE": test_ca["ca"]})
        expected_log = {}
        for i, (fields, named) in enumerate(ROUTE_CASES):
            text = f"route case {i}"
            before = len(peer.requests)
            post_alert(svc, {"content": text, **fields})
            defaults = ["dingtalk", "feishu"] if default_route is None or not named else []
            want = in_delivery_order(defaults + named)
            got = peer.requests[before:]
            assert [destination_of(r) for r in got] == want, (fields, default_route)
            for req in got:
                assert_routed_document(req, destination_of(req), text)
            for destination in want:
                name = destination.split()[0] if " " in destination else None
                expected_log[name] = expected_log.get(name, 0) + 1
    # The alert script runs for every alert, routed or not.
    ran = (svc.workdir / "ran.txt").read_text().splitlines()
    assert [line.split()[:3] for line in ran] == [f"route case {i}".split() for i in range(len(ROUTE_CASES))]
    for name, count in expected_log.items():
        prefix = re.escape(f"[{name}] ") if name else ""
        svc.wait_for(rf"\.cpp:\d+: {prefix}message send result: ", count=count)
        assert len(log_lines(svc.stdout, name)) == count, name
    assert sum(expected_log.values()) == len(re.findall(r"message send result: ", svc.stdout))
    assert_no_key(svc)


# --- mentions ---

def dingtalk_at(is_all):
    return lambda text: {"msgtype": "text", "at": {"isAtAll": is_all}, "text": {"content": text}}


def dingtalk_phones(*phones):
    return lambda text: dingtalk_mentioning(text, phones)


def wecom_phones(*mobiles):
    return lambda text: ('{"msgtype":"text","text":{"content":"' + text + '","mentioned_mobile_list":[' +
                         ",".join(f'"{m}"' for m in mobiles) + "]}}").encode()


def wecom_quiet(text):
    """The markdown of a level that mentions no one."""
    return ('{"msgtype": "markdown","markdown": {"content": "' + text + '"}}').encode()


def feishu_at(*user_ids):
    return lambda text: {"msg_type": "post", "content": {"post": {"zh_cn": {"title": "KESTRIX监测告警", "content": [
        [{"tag": "text", "text": text}, *({"tag": "at", "user_id": u} for u in user_ids)]]}}}}


MENTION_SETTINGS = {
    "ddAtMobiles.phones": "13800000001,13900000002", "qywxMentionedMobiles.phones": "13800000001,@all",
    "fsAtUserIds.phones": "ou_aaa,all",
    "ddAtAll.quiet": "no",
    "ddAtMobiles.paged": "13800000001", "qywxMentionedMobiles.paged": "13800000001", "fsAtUserIds.paged": "ou_aaa",
    "mentionLevels.paged": "3,4",
    "mentionLevels.levelonly": "3",
}
MENTION_ROBOTS = [("phones", ["wecom_robot", "dingtalk", "feishu"]), ("quiet", ["dingtalk"]),
                  ("paged", ["wecom_robot", "dingtalk", "feishu"]), ("levelonly", ["dingtalk"])]
MENTION_CASES = [
    # the destination (its group), the alert's level, what each of its robots receives:
    # bytes exactly, or a document compared after parsing
    ("phones", "", {"phones wecom_robot": wecom_phones("13800000001", "@all"),
                    "phones dingtalk": dingtalk_phones("13800000001", "13900000002"),
                    "phones feishu": feishu_at("ou_aaa", "all")}),
    ("quiet", "", {"quiet dingtalk": dingtalk_at(False)}),
    ("paged", "3", {"paged wecom_robot": wecom_phones("13800000001"), "paged dingtalk": dingtalk_phones("13800000001"),
                    "paged feishu": feishu_at("ou_aaa")}),
    ("paged", "2", {"paged wecom_robot": wecom_quiet, "paged dingtalk": dingtalk_at(False),
                    "paged feishu": feishu_at()}),
    ("paged", "", {"paged wecom_robot": wecom_quiet, "paged dingtalk": dingtalk_at(False),
                   "paged feishu": feishu_at()}),
    ("levelonly", "2", {"levelonly dingtalk": dingtalk_at(False)}),
    ("levelonly", "3", {"levelonly dingtalk": dingtalk_plain}),
]


def test_robots_receive_the_mentions_of_their_destination(service, test_ca):
    with https_peer(test_ca) as peer:
        settings = dict(api_bases(peer))
        for name, kinds in MENTION_ROBOTS:
            for kind in kinds:
                settings.update(robot(kind, name, peer))
        settings.update(MENTION_SETTINGS)
        svc = service(settings, env={"SSL_CERT_FILE": test_ca["ca"]})
        for i, (name, level, documents) in enumerate(MENTION_CASES):
            text = f"mention case {i}"
            before = len(peer.requests)
            post_alert(svc, {"content": text, "groups": name, "warnLevel": level})
            got = peer.requests[before:]
            assert [destination_of(r) for r in got] == in_delivery_order(documents), (name, level)
            for req in got:
                want = documents[destination_of(req)](text)
                if isinstance(want, bytes):
                    assert req.body == want, (name, level)
                else:
                    assert json.loads(req.body) == want, (name, level)
    assert_no_key(svc)


# --- named recipients of mail and the WeCom application ---

RECIPIENT_CASES = [
    # the alert's fields, whom the default and then the named destination "db" send to
    ({"toUser": "boss", "groups": "db"}, ["boss", "team"]),
    ({"groups": "db"}, ["default", "team"]),
    ({"toUser": "boss", "groups": "web"}, ["boss"]),
]


def test_named_mail_goes_to_its_own_recipients_with_the_unnamed_server(service, test_ca):
    address = {"boss": ["boss@example.com"], "default": ["ops@example.com"],
               "team": ["dba@example.com", "dbb@example.com"]}
    implicit = server_ssl_context(test_ca["cert"], test_ca["key"])
    with MailPeer(listening("127.0.0.1", 0), implicit=implicit, auth_require_tls=False) as peer:
        svc = service({"smtpHost": "127.0.0.1", "smtpPort": str(peer.port), "smtpUsername": USER,
                       "smtpPassword": PASSWORD, "smtpToUser": "ops@example.com", "mailTitlePrefix": "【生产】 告警",
                       "smtpToUser.db": "dba@example.com;dbb@example.com", "groups.db": "db"},
                      env={"SSL_CERT_FILE": test_ca["ca"]})
        for i, (fields, recipients) in enumerate(RECIPIENT_CASES):
            before = len(peer.messages)
            alert = {"content": f"mail case {i}", **fields}
            if "toUser" in fields:
                alert["toUser"] = "boss@example.com"
            post_alert(svc, alert)
            sent = peer.messages[before:]
            assert [m.rcpt_tos for m in sent] == [address[r] for r in recipients], fields
            for message in sent:
                head = message.original_content.decode()
                assert "\r\nSubject:【生产】 告警\r\n" in head and f"mail case {i}" in head
        assert peer.transcript.count("RCPT TO:<dba@example.com>\r\nRCPT TO:<dbb@example.com>\r\nDATA") == 2


def test_named_wecom_app_recipient_is_its_own_whatever_the_alert_names(service, test_ca):
    touser = {"boss": "boss", "default": "ops", "team": "dba|dbb"}
    with https_peer(test_ca, respond=wecom_api) as peer:
        svc = service({"cropID": "CORPID", "secret": "APPSECRET", "appID": "7", "userID": "ops",
                       "userID.db": "dba|dbb", "groups.db": "db", "wecomApiUrl": base_url(peer)},
                      env={"SSL_CERT_FILE": test_ca["ca"]})
        for i, (fields, recipients) in enumerate(RECIPIENT_CASES):
            before = len(peer.requests)
            post_alert(svc, {"content": f"app case {i}", **fields})
            sends = [json.loads(r.body) for r in peer.requests[before:] if r.path.startswith("/cgi-bin/message/send")]
            assert [(d["touser"], d["agentid"], d["text"]["content"]) for d in sends] == \
                [(touser[r], 7, f"app case {i}") for r in recipients], fields
        svc.wait_for(r"\.cpp:\d+: \[db\] message send result: ", count=2)
        assert "APPSECRET" not in svc.stdout and "CORPID" not in svc.stdout


# --- log prefix, metrics, server watch ---

def delivery_series(text, metric_name):
    """{frozenset of label pairs: value} of one metric."""
    series = {}
    for m in re.finditer(rf"^{metric_name}\{{([^}}]*)\}} (\S+)$", text, re.M):
        labels = frozenset(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
        series[labels] = float(m.group(2))
    return series


def test_named_deliveries_are_counted_under_their_destination(service):
    with RecordingPeer(body=DINGTALK_OK) as peer:
        settings = {"ddApiUrl": base_url(peer), **robot("dingtalk", None, peer), **robot("dingtalk", "db", peer)}
        svc, admin = with_admin(service, settings)
        post_alert(svc, {"content": "one", "groups": "db"})
        post_alert(svc, {"content": "two", "groups": "web"})
        assert [destination_of(r) for r in peer.requests] == ["dingtalk", "db dingtalk", "dingtalk"]
        default = frozenset({("channel", "dingtalk"), ("outcome", "delivered")})
        named = frozenset({("channel", "dingtalk"), ("destination", "db"), ("outcome", "delivered")})

        def counted():
            text = request(admin, "GET", "/metrics")[2].decode()
            return delivery_series(text, "kestrix_deliveries_total"), \
                delivery_series(text, "kestrix_delivery_duration_seconds_count")

        assert wait_until(lambda: counted()[0].get(named) == 1), counted()
        totals, durations = counted()
        assert totals.get(default) == 2, totals
        assert durations.get(frozenset({("channel", "dingtalk")})) == 2, durations
        assert durations.get(frozenset({("channel", "dingtalk"), ("destination", "db")})) == 1, durations
    svc.wait_for(r"\.cpp:\d+: \[db\] message send result: " + re.escape(DINGTALK_OK.decode()))
    svc.wait_for(r"\.cpp:\d+: message send result: " + re.escape(DINGTALK_OK.decode()), count=2)
    assert len(log_lines(svc.stdout, "db")) == 1


def test_server_outage_reaches_the_defaults_and_the_destinations_for_every_group(service):
    # "db" comes before "pager" in name order: once the pager has the text,
    # "db" would have had it before.
    with RecordingPeer(body=DINGTALK_OK) as peer:
        settings = {"serverUrl": f"http://127.0.0.1:{free_port()}",
                    "ddApiUrl": base_url(peer), **robot("dingtalk", None, peer),
                    **robot("dingtalk", "db", peer), "groups.db": "db",
                    **robot("dingtalk", "pager", peer), "groups.pager": "ops,*"}
        svc = service(settings, **faked(f"+0 x{SPEED}"))
        assert wait_until(lambda: any(destination_of(r) == "pager dingtalk" for r in list(peer.requests))), \
            svc.stdout
        assert [destination_of(r) for r in peer.requests] == ["dingtalk", "pager dingtalk"]
        assert all(DOWN_TEXT in json.loads(r.body)["text"]["content"] for r in peer.requests)


# --- retries: each destination its own queue ---

def pending(svc):
    """The spool's pending deliveries, without a file being written."""
    return [name for name in spool_files(svc) if not name.startswith(".")]


class Robots:
    """DingTalk robots on one peer: 500 while the robot's key is in
    `failing`; records each request's key, texts and whether it was taken."""

    def __init__(self, failing):
        self.failing, self.lock, self.seen = set(failing), threading.Lock(), []

    def __call__(self, req):
        key = urllib.parse.parse_qs(urllib.parse.urlsplit(req.path).query)["access_token"][0]
        with self.lock:
            taken = key not in self.failing
            self.seen.append((key, alert_texts(req.body), taken))
        return (200, DINGTALK_OK) if taken else (500, b"busy")

    def texts(self, key, taken=True):
        with self.lock:
            return [t for k, texts, ok in self.seen if k == key and ok == taken for t in texts]

    def requests(self, key):
        with self.lock:
            return [texts for k, texts, _ in self.seen if k == key]


@pytest.mark.parametrize("failing", ["a", None], ids=["named fails", "default fails"])
def test_a_failing_robot_retries_its_own_texts_and_holds_no_other_back(service, failing):
    # Robot A fails for a while, robot B ("b") takes everything at once.
    key_a, key_b = robot_key("dingtalk", failing), robot_key("dingtalk", "b")
    robots = Robots([key_a])
    with RecordingPeer(respond=robots) as peer:
        settings = {"ddApiUrl": base_url(peer), "retryMinutes": "60", "retryBaseSeconds": "1",
                    **robot("dingtalk", failing, peer), **robot("dingtalk", "b", peer)}
        if failing is None:
            settings["defaultRoute"] = "unmatched"
        svc = service(settings)
        group_a = failing or "other"
        for i in range(1, 4):
            post_alert(svc, {"content": f"a-{i}", "groups": group_a})
            post_alert(svc, {"content": f"b-{i}", "groups": "b"})
        # B had each text at the first attempt, before its alert was answered.
        assert robots.requests(key_b) == [["b-1"], ["b-2"], ["b-3"]]
        assert len(pending(svc)) == 3, pending(svc)
        assert wait_until(lambda: len(robots.requests(key_a)) >= 5), svc.stdout
        with robots.lock:
            robots.failing.clear()
        assert wait_until(lambda: sorted(robots.texts(key_a)) == ["a-1", "a-2", "a-3"] and pending(svc) == []), \
            svc.stdout
        # Each robot only ever carried its own texts, each taken once.
        assert sorted(t for texts in robots.requests(key_a) for t in texts if not t.startswith("a-")) == []
        assert robots.requests(key_b) == [["b-1"], ["b-2"], ["b-3"]]
    prefix = re.escape(f"[{failing}] ") if failing else ""
    svc.wait_for(rf"\.cpp:\d+: {prefix}dingtalk: failed for now, kept in the spool for retries", count=3)
    svc.wait_for(rf"\.cpp:\d+: {prefix}dingtalk: attempt 2 from the spool")
    assert "[b] dingtalk: attempt" not in svc.stdout and "[b] dingtalk: failed for now" not in svc.stdout


# --- --check-config and --test-send ---

ROUTED_CONFIG = {
    **CLEAN,
    "ddAccessToken": "DDKEY", "ddAccessToken.db": "DDKEY-db", "ddSecret.db": "SECDBSIGN",
    "fsWebhook.db": "https://open.feishu.cn/open-apis/bot/v2/hook/FSHOOK-db", "fsSecret.db": "FSDBSIGN",
    "groups.db": "db,mysql", "levels.db": "2,3", "ddAtMobiles.db": "13800000000", "mentionLevels.db": "3",
    "qywxAccessToken.oncall": "WXKEY-oncall", "groups.oncall": "*", "qywxMentionedMobiles.oncall": "@all",
    "smtpHost": "smtp.example.org", "smtpPort": "465", "smtpUsername": "relay@example.org",
    "smtpPassword": "MAILPASSWORD", "smtpToUser.dba": "dba@example.org",
    "cropID": "CORPSECRETID", "secret": "APPSECRET", "appID": "1000002", "userID.dba": "dba|dbb",
    "defaultRoute": "unmatched",
}
ROUTED_SECRETS = ["DDKEY", "SECDBSIGN", "FSHOOK", "FSDBSIGN", "WXKEY", "MAILPASSWORD", "CORPSECRETID", "APPSECRET"]


def test_check_config_lists_each_named_destination_without_its_secrets(tmp_path):
    status, out, problems = check(tmp_path, ROUTED_CONFIG)
    assert (status, problems) == (0, []), out
    lines = out.splitlines()
    for name, kind in [("db", "dingtalk"), ("db", "feishu"), ("oncall", "wecom_robot"), ("dba", "mail"),
                       ("dba", "wecom_app")]:
        assert any(re.search(rf"\b{name}\b", line) and kind in line for line in lines), (name, kind, out)
    assert re.search(r"db, ?mysql", out), out
    for secret in ROUTED_SECRETS:
        assert secret not in out


@pytest.mark.parametrize("lines, keys", [
    ({"ddSecret.db": "SECX"}, ["ddSecret.db", "ddAccessToken.db"]),
    ({"fsTitle.web": "Web"}, ["fsTitle.web", "fsWebhook.web"]),
    ({"ddAccessToken.db!": "T"}, ["ddAccessToken.db!"]),
    ({"ddAccessToken." + "a" * 33: "T"}, ["ddAccessToken." + "a" * 33]),
    ({"fsWebhook.": "https://open.feishu.cn/open-apis/bot/v2/hook/X"}, ["fsWebhook."]),
    ({"groups.db": "db"}, ["groups.db"]),
    ({"levels.db": "3"}, ["levels.db"]),
    ({"ddAccessToken.db": "T", "levels.db": ",,"}, ["levels.db"]),
    ({"ddAccessToken.db": "T", "groups.db": "db", "levels.db": " , "}, ["levels.db"]),
], ids=["secret without token", "title without webhook", "bad character", "name too long", "empty name",
        "groups without destination", "levels without destination", "levels empty", "levels blank"])
def test_each_routing_problem_is_found_alone_by_its_keys(tmp_path, lines, keys):
    status, out, problems = check(tmp_path, {**CLEAN, **lines})
    assert status == 1 and len(problems) == 1, out
    for key in keys:
        assert key in problems[0], out


def test_test_send_reports_each_destination_on_its_own_line(tmp_path):
    def respond(req):
        if destination_of(req) == "db feishu":
            return 200, b'{"code":19021,"msg":"sign match fail or timestamp is not within one hour"}'
        return 200, DINGTALK_OK

    with RecordingPeer(respond=respond) as peer:
        settings = {"ddApiUrl": base_url(peer), **robot("dingtalk", "db", peer), **robot("feishu", "db", peer),
                    **robot("dingtalk", None, peer), "groups.db": "db", "levels.db": "3"}
        (tmp_path / "config").mkdir()
        (tmp_path / "config" / "application.properties").write_text(
            "".join(f"{k}={v}\n" for k, v in settings.items()))
        done = run(["--test-send", "routed test"], tmp_path)
        lines = done.stdout.decode().splitlines()
        assert lines[:2] == ["dingtalk: delivered", "db dingtalk: delivered"], done.stdout + done.stderr
        assert len(lines) == 3 and lines[2].startswith("db feishu: refused ("), lines
        assert done.returncode == 1
        assert [destination_of(r) for r in peer.requests] == ["dingtalk", "db dingtalk", "db feishu"]
    assert "[db] message send result:" in done.stderr.decode()

"""kestrix-msg --check-config: which channels the settings switch on and
why, and every problem in the file, without opening a port, writing a log or
printing a secret."""

import pathlib
import re
import uuid

import pytest

from conftest import free_port
from pg import SCHEMA_VERSION
from test_command_line import run

# Settings without a problem: the intake port and a server check that has
# its URL.
CLEAN = {"msgPort": "8090", "serverUrl": "http://127.0.0.1:8080"}

EVERY_CHANNEL_ON = {
    **CLEAN,
    "cropID": "CORPSECRETID", "secret": "APPSECRET", "appID": "1000002", "userID": "ops",
    "qywxAccessToken": "ROBOTKEY", "ddAccessToken": "DDTOKEN", "ddSecret": "DDSIGN",
    "fsWebhook": "https://open.feishu.cn/open-apis/bot/v2/hook/FSHOOK", "fsSecret": "FSSIGN",
    "smtpHost": "smtp.example.org", "smtpPort": "465", "smtpUsername": "relay@example.org",
    "smtpPassword": "MAILPASSWORD", "smtpToUser": "ops@example.org",
    "warnScript": "/usr/local/bin/page --token PAGETOKEN",
    "httpProxyUrl": "http://ops:PROXYPASSWORD@proxy.lan:3128",
    "adminPort": "9100", "retryMinutes": "5",
    "wecomApiUrl": "https://qyapi.weixin.qq.com", "ddApiUrl": "https://oapi.dingtalk.com",
}
SECRETS = ["CORPSECRETID", "APPSECRET", "ROBOTKEY", "DDTOKEN", "DDSIGN", "FSHOOK", "FSSIGN",
           "MAILPASSWORD", "PAGETOKEN", "PROXYPASSWORD"]


def check(tmp_path, settings=None, text=None):
    conf = tmp_path / "config"
    conf.mkdir(exist_ok=True)
    if text is None:
        text = "".join(f"{k}={v}\n" for k, v in settings.items())
    (conf / "application.properties").write_text(text)
    done = run(["--check-config"], tmp_path)
    assert done.stderr == b""
    out = done.stdout.decode()
    problems = [line[len("problem: "):] for line in out.splitlines() if line.startswith("problem: ")]
    return done.returncode, out, problems


def test_every_channel_on_is_no_problem_and_no_secret_is_printed(tmp_path):
    status, out, problems = check(tmp_path, EVERY_CHANNEL_ON)
    assert (status, problems) == (0, []), out
    lines = out.splitlines()
    assert lines[:6] == [
        "wecom_app: on (set: cropID, secret, appID, userID)",
        "wecom_robot: on (set: qywxAccessToken)",
        "dingtalk: on (set: ddAccessToken, ddSecret)",
        "feishu: on (set: fsWebhook, fsSecret)",
        "mail: on (set: smtpHost, smtpPort, smtpUsername, smtpPassword, smtpToUser)",
        "alert_script: on (set: warnScript)",
    ], out
    assert "admin port: on, 127.0.0.1 port 9100" in lines
    assert lines[-1] == "no problems found in ./config/application.properties"
    for secret in SECRETS:
        assert secret not in out
    # Nothing was started: no log directory, no port.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config"]


def test_channels_off_say_what_is_missing(tmp_path):
    status, out, problems = check(tmp_path, CLEAN)
    assert (status, problems) == (0, []), out
    assert "wecom_app: off (missing: cropID, secret, appID)" in out.splitlines()
    assert "admin port: off (adminPort not set)" in out.splitlines()


@pytest.mark.parametrize("lines, problem", [
    ({"smtpPost": "25"}, 'unknown key "smtpPost"; did you mean "smtpPort"?'),
    ({"corpID": "ww1"}, 'unknown key "corpID"; did you mean "cropID"?'),
    ({"MsgPort": "80", "msgPort": "8090"}, 'unknown key "MsgPort"; did you mean "msgPort"?'),
    ({"colour": "red"}, 'unknown key "colour"'),
    ({"msgPort": "99999"}, 'msgPort "99999" is not a port'),
    ({"msgPort": "no-such-service"}, 'msgPort "no-such-service" is not a port'),
    ({"cropID": "ww1", "secret": "S"}, "wecom_app is half configured: cropID, secret set but appID missing"),
    ({"userID": "ops"}, "wecom_app is half configured: userID set but cropID, secret, appID missing"),
    ({"smtpHost": "mail", "smtpPassword": "P"},
     "mail is half configured: smtpHost, smtpPassword set but smtpPort, smtpUsername missing"),
    ({"ddSecret": "S"}, "dingtalk is half configured: ddSecret set but ddAccessToken missing"),
    ({"fsWebhook": "ftp://open.feishu.cn/hook"}, "fsWebhook is not an http(s) URL"),
    ({"fsWebhook": "open.feishu.cn/hook"}, "fsWebhook is not an http(s) URL"),
    ({"serverUrl": "monitor.lan:8080"}, "serverUrl is not an http(s) URL"),
    ({"serverUrl": "http://monitor.lan:8080/"}, 'serverUrl ends with "/"'),
    ({"retryMinutes": "1.5"}, 'retryMinutes "1.5" is not a whole number'),
    ({"retryMinutes": "-3"}, 'retryMinutes "-3" is not a whole number'),
    ({"retryMinutes": "ten"}, 'retryMinutes "ten" is not a whole number'),
    ({"retryBaseSeconds": "0"}, 'retryBaseSeconds "0" is not a positive whole number'),
    ({"retryBaseSeconds": "2.5"}, 'retryBaseSeconds "2.5" is not a positive whole number'),
    ({"adminPort": "70000"}, 'adminPort "70000" is not a port'),
    ({"adminPort": "9100", "adminAddress": "localhost"}, 'adminAddress "localhost" is not an IPv4 or IPv6 address'),
    ({"adminPort": "8090"}, 'adminPort and msgPort are both "8090"'),
    ({"httpProxyUrl": "http://[::1"}, "httpProxyUrl: invalid proxy URL"),
    ({"ddApiUrl": "oapi.dingtalk.com"}, "ddApiUrl is not an http(s) URL"),
    ({"serverUrl": "", "qywxAccessToken": "K"}, "serverUrl is missing while the server check runs"),
])
def test_each_problem_is_found_alone(tmp_path, lines, problem):
    status, out, problems = check(tmp_path, {**CLEAN, **lines})
    assert status == 1, out
    assert len(problems) == 1 and problems[0].startswith(problem), out
    if "did you mean" not in problem:
        assert "did you mean" not in problems[0]
    assert out.splitlines()[-1] == "1 problem found in ./config/application.properties"


def test_problems_add_up_and_blanks_are_removed_as_at_start_up(tmp_path):
    text = "msgPort = 80 90\nsmtpPost=25\nretryMinutes=x\nserverCheckTask=no\n"
    status, out, problems = check(tmp_path, text=text)
    assert status == 1 and len(problems) == 2, out
    assert "intake: port 8090 on every interface" in out.splitlines()
    assert "server check: off (serverCheckTask=no)" in out.splitlines()
    assert out.splitlines()[-1] == "2 problems found in ./config/application.properties"


def test_settings_file_that_cannot_be_read_is_a_problem(tmp_path):
    done = run(["--check-config"], tmp_path)
    assert done.returncode == 1
    assert "problem: cannot open ./config/application.properties: No such file or directory" in done.stdout.decode()
    (tmp_path / "config" / "application.properties").mkdir(parents=True)
    done = run(["--check-config"], tmp_path)
    assert done.returncode == 1
    assert "problem: read ./config/application.properties: " in done.stdout.decode()


EXAMPLE = (pathlib.Path(__file__).resolve().parents[2] / "config" / "application.properties.example").read_text()


@pytest.mark.parametrize("added, problems", [
    ("", []),
    ("qywxAccessToken=ROBOTKEY\n", ["serverUrl is missing while the server check runs: every check fails and "
                                    "sends the unreachable alert; set serverUrl, or serverCheckTask=no"]),
    ("fsWebhook=https://open.feishu.cn/open-apis/bot/v2/hook/X\nserverCheckTask=no\n", []),
    ("warnScript=/usr/local/bin/page\n", []),
], ids=["as installed", "one robot on", "check off", "script alone"])
def test_installed_example_with_a_channel_switched_on(tmp_path, added, problems):
    # The script alone never gets the unreachable alert.
    status, out, found = check(tmp_path, text=EXAMPLE + added)
    assert (status, found) == (1 if problems else 0, problems), out


# The cluster's database: a URI libpq cannot read is a problem; one it
# reads is connected to, and what comes of it is a status line. The
# password never shows: the URI is written again from the options libpq
# reads, without it.
UNREACHABLE_PORT = free_port()


@pytest.mark.parametrize("uri, status, line, shown", [
    ("postgresql://relay:SECRET@[::1/kestrix", 1,
     'problem: clusterDatabase is no connection string libpq reads: end of string reached when looking for '
     'matching "]" in IPv6 host address in URI: "***"', "(a connection string libpq cannot read)"),
    ("postgresql://relay:SE%zzCRET@db.lan/kestrix", 1,
     'problem: clusterDatabase is no connection string libpq reads: invalid percent-encoded token: "***"',
     "(a connection string libpq cannot read)"),
    (f"postgresql://relay:SECRET@127.0.0.1:{UNREACHABLE_PORT}/kestrix", 0, "cluster database: unreachable: ",
     f"postgresql://relay@127.0.0.1:{UNREACHABLE_PORT}/kestrix"),
    (f"postgresql://relay:PW?SECRET@127.0.0.1:{UNREACHABLE_PORT}/kestrix", 0,
     "cluster database: unreachable: ", f"postgresql://relay@127.0.0.1:{UNREACHABLE_PORT}/kestrix"),
    (f"postgresql://relay@127.0.0.1:{UNREACHABLE_PORT}/kestrix?pass%77ord=SECRET", 0,
     "cluster database: unreachable: ", f"postgresql://relay@127.0.0.1:{UNREACHABLE_PORT}/kestrix"),
    ("host=127.0.0.1 user=relay password=SECRET", 1,
     "problem: clusterDatabase is no postgresql:// URI: the settings file loses the blanks of a value",
     "(a connection string in the key=value form)"),
], ids=["unreadable", "unreadable password", "unreachable", "question mark", "encoded key", "key=value form"])
def test_cluster_database_that_cannot_be_used(tmp_path, uri, status, line, shown):
    code, out, problems = check(tmp_path, {**CLEAN, "clusterDatabase": uri, "clusterNode": "relay-a"})
    assert code == status, out
    assert len(problems) == status, out
    assert any(shown_line.startswith(line) for shown_line in out.splitlines()), out
    assert "SECRET" not in out and "SE%zzCRET" not in out
    assert f'cluster: database {shown} as relay "relay-a"' in out.splitlines(), out


def test_a_password_with_a_question_mark_logs_in_and_never_shows(tmp_path, postgres, service):
    # A role of the test's own, whose password holds what a pattern over
    # the URI would take for the start of the query.
    role = "kestrix_q_" + uuid.uuid4().hex
    password = "Pw?Zq7Secret"
    postgres.psql(f"CREATE ROLE {role} LOGIN SUPERUSER PASSWORD '{password}'")
    base = postgres.create_database()
    relay = service({"clusterDatabase": "", "serverCheckTask": "no"}, start=False)
    try:
        m = re.match(r"postgresql://[^@]*@([^/]*)/([^?]*)", base)
        uri = f"postgresql://{role}:{password}@{m.group(1)}/{m.group(2)}"
        (tmp_path / "check").mkdir()
        code, out, problems = check(tmp_path / "check", {**CLEAN, "clusterDatabase": uri})
        assert (code, problems) == (0, []), out
        assert any(line.startswith("cluster database: reachable, schema version") for line in out.splitlines())
        relay.settings["clusterDatabase"] = uri
        relay.start()
        relay.wait_for("cluster database: .* as relay ")
        for text in (out, relay.stdout, relay.log_text()):
            assert "Zq7Secret" not in text
    finally:
        relay.stop()
        postgres.psql(f"DROP DATABASE {base.rsplit('/', 1)[1].split('?')[0]} WITH (FORCE)")
        postgres.psql(f"DROP ROLE {role}")


def test_cluster_database_shows_its_schema_version_before_and_after_a_relay_started(tmp_path, postgres, service):
    uri = postgres.create_database()
    password = re.match(r"postgresql://[^:]*:([^@]*)@", uri).group(1)
    (tmp_path / "check").mkdir()
    code, out, problems = check(tmp_path / "check", {**CLEAN, "clusterDatabase": uri})
    assert (code, problems) == (0, []), out
    lines = out.splitlines()
    fresh = f"cluster database: reachable, schema version 0 (this build's: {SCHEMA_VERSION})"
    assert fresh in lines, out
    assert lines.index(fresh) == \
        next(i for i, line in enumerate(lines) if line.startswith("cluster: database ")) + 1, out
    assert any(re.fullmatch(r"cluster: database \S+ as relay \S+:<process id> \(clusterNode not set\)", line)
               for line in lines), out
    assert password not in out

    relay = service({"clusterDatabase": uri, "serverCheckTask": "no"})
    relay.wait_for("cluster database: .* as relay ")
    code, out, problems = check(tmp_path / "check", {**CLEAN, "clusterDatabase": uri})
    assert (code, problems) == (0, []), out
    assert (f"cluster database: reachable, schema version {SCHEMA_VERSION} (this build's: {SCHEMA_VERSION})"
            in out.splitlines()), out
    assert password not in out


# A server that refuses these settings (the password, the database, the
# role) is a problem: the relay could never use it. One out of reach stays
# a status line, above.
@pytest.mark.parametrize("change", [
    lambda uri: re.sub(r"(//[^:]*:)[^@]*@", r"\1WRONGSECRET@", uri),
    lambda uri: re.sub(r"/[^/?]+(\?|$)", r"/kestrix_no_such_database\1", uri),
    lambda uri: re.sub(r"//[^:]*:", "//no_such_role:", uri),
], ids=["wrong password", "unknown database", "unknown role"])
def test_cluster_database_that_refuses_the_settings_is_a_problem(tmp_path, postgres, change):
    uri = change(postgres.create_database())
    code, out, problems = check(tmp_path, {**CLEAN, "clusterDatabase": uri})
    assert code == 1, out
    assert len(problems) == 1 and problems[0].startswith("the cluster database refuses this relay: "), out
    assert "WRONGSECRET" not in out and re.match(r"postgresql://[^:]*:([^@]*)@", uri).group(1) not in out

"""kestrix-msg --test-send TEXT: one alert with no recipient through every
channel that is on, the alert script included, and one line per channel
with its outcome; nothing listens and no log file is written."""

import json

import pytest

from peers import RecordingPeer
from test_command_line import run


def write_settings(workdir, settings):
    conf = workdir / "config"
    conf.mkdir(exist_ok=True)
    (conf / "application.properties").write_text("".join(f"{k}={v}\n" for k, v in settings.items()))


def test_text_reaches_every_channel_that_is_on_with_no_recipient(tmp_path):
    args_file = tmp_path / "args"
    script = tmp_path / "page.sh"
    script.write_text(f"#!/bin/bash\nprintf '%s\\n' \"$@\" > {args_file}\n")
    script.chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    with RecordingPeer(body=b'{"code":0}') as hook:
        write_settings(work, {"fsWebhook": hook.url("/hook"), "warnScript": str(script)})
        done = run(["--test-send", "测试 test send"], work)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.decode().splitlines() == ["feishu: delivered", "alert_script: delivered"]
        assert len(hook.requests) == 1
        text = json.loads(hook.requests[0].body)["content"]["post"]["zh_cn"]["content"][0][0]["text"]
        assert text == "测试 test send"
    assert args_file.read_text().splitlines() == ["测试 test send", "NULL", "NULL", "NULL"]
    # The senders' own lines reach standard error; no log file is written.
    assert "message send result:" in done.stderr.decode()
    assert sorted(p.name for p in work.iterdir()) == ["config"]


def test_no_channel_on_sends_nothing_and_fails(tmp_path):
    write_settings(tmp_path, {"msgPort": "8090"})
    done = run(["--test-send", "x"], tmp_path)
    assert done.returncode == 1
    assert done.stdout.decode() == "no channel is on: nothing was sent\n"


DD_OK = b'{"errcode":0,"errmsg":"ok"}'


@pytest.mark.parametrize("channel, status, body, outcome", [
    ("dingtalk", 200, DD_OK, "delivered"),
    ("dingtalk", 200, b'{"errcode":130101,"errmsg":"send too fast, exceed 20 times per minute"}', "failed for now"),
    ("dingtalk", 200, b'{"errcode":310000,"errmsg":"sign not match"}', "refused"),
    ("dingtalk", 200, b'{"errcode":460101,"errmsg":"message too long, exceed 20000 bytes"}', "refused"),
    ("wecom_robot", 200, b'{"errcode":0,"errmsg":"ok"}', "delivered"),
    ("wecom_robot", 200, b'{"errcode":45009,"errmsg":"api freq out of limit"}', "failed for now"),
    ("wecom_robot", 200, b'{"errcode":93000,"errmsg":"invalid webhook url"}', "refused"),
    ("feishu", 200, b'{"StatusCode":0,"StatusMessage":"success"}', "delivered"),
    ("feishu", 200, b'{"code":0,"data":{},"msg":"success"}', "delivered"),
    ("feishu", 400, b'{"code":9499,"msg":"too many request"}', "failed for now"),
    ("feishu", 200, b'{"code":11232,"msg":"frequency limited"}', "failed for now"),
    ("feishu", 200, b'{"code":19021,"msg":"sign match fail or timestamp is not within one hour"}', "refused"),
    ("feishu", 503, b"<html>busy</html>", "failed for now"),
])
def test_platform_answers_decide_the_outcome(tmp_path, channel, status, body, outcome):
    with RecordingPeer(status=status, body=body) as peer:
        base = peer.url("")
        settings = {
            "dingtalk": {"ddAccessToken": "DDTOKEN", "ddApiUrl": base},
            "wecom_robot": {"qywxAccessToken": "ROBOTKEY", "wecomApiUrl": base},
            "feishu": {"fsWebhook": peer.url("/hook")},
        }[channel]
        write_settings(tmp_path, settings)
        done = run(["--test-send", "outcome check"], tmp_path)
        lines = done.stdout.decode().splitlines()
        assert len(lines) == 1, done.stdout + done.stderr
        assert lines[0] == f"{channel}: {outcome}" or lines[0].startswith(f"{channel}: {outcome} ("), lines[0]
        assert done.returncode == (0 if outcome == "delivered" else 1)
        assert len(peer.requests) == 1


def test_an_echoed_request_leaves_no_secret_on_standard_error(tmp_path):
    """A peer that answers 404 with the request it got: every robot key,
    webhook token, hook path, signature and signing secret is masked in the
    result line, for the default and the named destinations alike."""
    def echo(request):
        return 404, b"no route for POST " + request.path.encode() + b" " + request.body

    hook = "0d5a7e2c-3f41-4b8e-9c77-51a2e4b6f8d1"
    with RecordingPeer(respond=echo) as peer:
        base = peer.url("")
        write_settings(tmp_path, {
            "ddApiUrl": base, "wecomApiUrl": base,
            "ddAccessToken": "DDTOKEN-DEFAULT", "ddSecret": "SIGNSECRET-DD",
            "ddAccessToken.db": "DBTOKEN123", "ddSecret.db": "SIGNSECRET-DB",
            "qywxAccessToken.db": "ROBOTKEY-DB",
            "fsWebhook.db": peer.url(f"/open-apis/bot/v2/hook/{hook}"), "fsSecret.db": "SIGNSECRET-FS",
        })
        done = run(["--test-send", "echo check"], tmp_path)
        assert len(peer.requests) == 4, done.stdout + done.stderr
    err = done.stderr.decode()
    results = [line for line in err.splitlines() if "message send result:" in line]
    assert len(results) == 4, err
    for secret in ["DDTOKEN-DEFAULT", "SIGNSECRET-DD", "DBTOKEN123", "SIGNSECRET-DB", "ROBOTKEY-DB", hook,
                   "SIGNSECRET-FS", "timestamp=", "sign="]:
        assert secret not in err, (secret, err)
    signature = json.loads(next(r.body for r in peer.requests if r.path.endswith(hook)))["sign"]
    assert signature not in err
    assert sum("message send result: no route for POST [secret] " in line for line in results) == 4, err
    assert '"sign":"[secret]"' in err and "echo check" in err, "the rest of the answer stays"

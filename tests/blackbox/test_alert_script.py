"""The alert script through the service: an alert posted to the intake runs
the configured script with its four values, the caller is answered only
once the script has ended, and a script that outlives 120 s is killed."""

import http.client
import json
import os
import re
import time

import pytest

from conftest import PATIENCE


def post(svc, document, timeout=PATIENCE):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=timeout)
    try:
        conn.request("POST", "/", body=json.dumps(document).encode())
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def write_script(path, body):
    path.write_text("#!/bin/bash\n" + body + "\n")
    path.chmod(0o755)
    return path


def in_order(text, *needles):
    pos = 0
    for n in needles:
        pos = text.find(n, pos)
        if pos < 0:
            return False
        pos += len(n)
    return True


def test_alert_runs_script_with_its_values_before_the_answer(service, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    # Records its arguments and directory, then ends a little later; the
    # answer must not come before the "ended" mark.
    script = write_script(bindir / "alert.sh", f"""
printf '%s\\0' "$@" > {bindir}/args
pwd -P > {bindir}/cwd
echo "got $2"
sleep 1
touch {bindir}/ended""")
    svc = service({"warnScript": f"  {script} own  "})
    content = 'disk "full"; $HOME `id` \'q\''
    status, body = post(svc, {"content": content, "groups": "ops", "warnLevel": "3"})
    assert (status, body) == (200, b"")
    assert (bindir / "ended").exists()
    args = (bindir / "args").read_bytes().split(b"\0")[:-1]
    assert [a.decode() for a in args] == ["own", content, "NULL", "3", "ops"]
    assert (bindir / "cwd").read_text().strip() == os.path.realpath(svc.workdir)
    svc.wait_for("shell run success")
    out = svc.stdout
    assert in_order(out, f'执行告警脚本 {script} own "{content}" "NULL" "3" "ops"\n',
                    f"shell run result: got {content}\n\n", "shell run success\n"), out
    assert "shell run success" in svc.log_text()


def test_failing_script_is_logged_and_the_caller_still_gets_200(service, tmp_path):
    script = write_script(tmp_path / "fail.sh", "echo not-logged; printf bad >&2; exit 3")
    svc = service({"warnScript": str(script)})
    assert post(svc, {"content": "c"}) == (200, b"")
    svc.wait_for("execute command failure")
    out = svc.stdout
    assert in_order(out, "shell run err: bad\n", "execute command failure, error: exit status 3\n"), out
    assert "not-logged" not in out


@pytest.mark.slow
def test_script_outliving_120_seconds_is_killed(service, tmp_path):
    script = write_script(tmp_path / "slow.sh", f"echo $$ > {tmp_path}/pid; exec sleep 200")
    svc = service({"warnScript": str(script)})
    start = time.monotonic()
    assert post(svc, {"content": "c"}, timeout=180) == (200, b"")
    took = time.monotonic() - start
    assert 119 <= took < 135, took
    pid = int((tmp_path / "pid").read_text())
    svc.wait_for(r"shell run err: \n")
    assert not os.path.exists(f"/proc/{pid}"), "the killed script was not reaped"
    out = svc.stdout
    assert in_order(out, "shell run out time\n", "shell run err: \n"), out
    assert not re.search("execute command failure|shell run success", out)

"""The command line: the version, the help and arguments that are not
understood. None of these opens a port or starts the log."""

import re
import subprocess

import pytest

from conftest import BIN, ROOT


def run(args, cwd, env=None, timeout=60):
    return subprocess.run([str(BIN), *args], cwd=cwd, env=env, capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\S+ VERSION (\d+\.\d+\.\d+)", text).group(1)


def test_version_is_the_projects_and_matches_the_banner(tmp_path, service):
    done = run(["--version"], tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"kestrix-msg {project_version()}\n".encode(), b"")
    assert not (tmp_path / "log").exists()
    svc = service()
    svc.wait_for(re.escape(f"kestrix-msg-release v{project_version()} started successfully."))


def test_help_names_every_option_one_line_each(tmp_path):
    done = run(["--help"], tmp_path)
    assert done.returncode == 0 and done.stderr == b""
    text = done.stdout.decode()
    for option in ("--version", "--help", "--check-config", "--test-send TEXT"):
        assert len([line for line in text.splitlines() if line.strip().startswith(option)]) == 1, text


@pytest.mark.parametrize("args, says", [
    (["--verbose"], "unknown option '--verbose'"),
    (["-v"], "unknown option '-v'"),
    (["serve"], "unknown option 'serve'"),
    (["--version", "extra"], "--version takes no argument"),
    (["--check-config", "x.properties"], "--check-config takes no argument"),
    (["--test-send"], "--test-send needs the text to send"),
    (["--test-send", "a", "b"], "--test-send takes one text"),
])
def test_arguments_not_understood_give_one_line_and_status_2(tmp_path, args, says):
    done = run(args, tmp_path)
    assert done.returncode == 2
    assert done.stdout == b""
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1 and says in lines[0], lines
    assert list(tmp_path.iterdir()) == []

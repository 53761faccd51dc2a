"""The console's page in a real browser: Debian's Chromium, headless,
driven by selenium. A silence made through the form holds an alert back,
alert texts show as text (never as markup), and the browser logs no
error. Skips itself, with its reason, only where Chromium cannot start."""

import http.client
import json
import re
import shutil

import pytest

from conftest import PATIENCE, free_port, wait_until
from peers import RecordingPeer

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
HOSTILE = "<img src=x onerror=\"document.title='x'\">"


def browser():
    try:
        from selenium import webdriver
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service as Driver
    except ImportError as e:
        pytest.skip(f"selenium cannot be imported: {e}")
    if not (shutil.which(CHROMIUM) and shutil.which(CHROMEDRIVER)):
        pytest.skip(f"{CHROMIUM} or {CHROMEDRIVER} is not installed")
    options = Options()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--lang=zh-CN"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Driver(CHROMEDRIVER), options=options)
    except WebDriverException as e:
        pytest.skip(f"Chromium cannot start: {e.msg}")
    driver.set_page_load_timeout(PATIENCE)
    return driver


def post_alert(svc, **fields):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=PATIENCE)
    try:
        conn.request("POST", "/", body=json.dumps(fields).encode(),
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200
    finally:
        conn.close()


def rows(driver, table):
    """The cells' texts, read in one step of the page's own thread: the page
    replaces its rows as it refreshes, and elements read one by one could
    go stale in between."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0]),"
        " tr => Array.from(tr.cells, td => td.textContent));", f"#{table} tbody tr")


def alert_row(driver, text):
    for row in rows(driver, "alerts"):
        if row and row[1].startswith(text):
            return row
    return None


@pytest.fixture
def console(service):
    admin = free_port()
    svc = service({"adminPort": str(admin), "warnScript": "/bin/true"})
    svc.wait_for("admin port listening on", timeout=PATIENCE)
    driver = browser()
    yield svc, admin, driver
    driver.quit()


def test_silence_made_in_the_page_holds_an_alert_back_and_texts_stay_text(console):
    from selenium.webdriver.common.by import By
    svc, admin, driver = console
    driver.get(f"http://127.0.0.1:{admin}/")
    title = driver.title
    assert title == "kestrix-msg console"

    driver.find_element(By.NAME, "groups").send_keys("db")
    minutes = driver.find_element(By.NAME, "minutes")
    minutes.clear()
    minutes.send_keys("30")
    driver.find_element(By.NAME, "comment").send_keys("主库维护")
    driver.find_element(By.CSS_SELECTOR, "#silence-form button[type=submit]").click()
    assert wait_until(lambda: any(r[4] == "主库维护" for r in rows(driver, "silences"))), \
        driver.find_element(By.ID, "message").text

    post_alert(svc, content="磁盘已满 db1", groups="db", warnLevel="2")
    post_alert(svc, content=HOSTILE, groups="web", warnLevel="1")
    assert wait_until(lambda: alert_row(driver, "磁盘已满 db1") and alert_row(driver, "磁盘已满 db1")[4]), \
        rows(driver, "alerts")
    assert svc.wait_for("silenced by ")
    assert wait_until(lambda: alert_row(driver, HOSTILE) is not None), rows(driver, "alerts")
    assert alert_row(driver, HOSTILE)[4] == "", "not silenced: another group"
    assert driver.title == title, "the alert text ran as markup"
    assert driver.find_elements(By.CSS_SELECTOR, "#alerts img") == []

    driver.find_element(By.XPATH, "//table[@id='silences']//button[text()='End']").click()
    assert wait_until(lambda: rows(driver, "silences") == [])

    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


# The page an operator reads: one relay with a token, three destinations
# (a DingTalk robot that delivers, one named db that the platform refuses,
# a Feishu bot that fails and waits for its retry) and one browser session
# that walks through every part of the page.

TOKEN = "page-token"
MAKER = "值班-王伟"
LONG_TEXT = "\n".join(f"第{i}行 主库 db1 磁盘使用率 97% 超过阈值" for i in range(1, 9))
HEX_ID = re.compile(r"^[0-9a-f]{16}$")
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}$")


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def visible(driver, element_id):
    return js(driver, "const e = document.getElementById(arguments[0]);"
                      " return !!e && e.getClientRects().length > 0;", element_id)


def text_of(driver, element_id):
    return js(driver, "return document.getElementById(arguments[0]).textContent;", element_id)


def field(driver, name):
    return js(driver, "return document.getElementById('silence-form').elements[arguments[0]].value;", name)


def click(driver, xpath):
    """Clicks the element of `xpath` once it is there: the page redraws
    its tables every few seconds, so an element found earlier may be gone."""
    from selenium.common.exceptions import StaleElementReferenceException, NoSuchElementException
    from selenium.webdriver.common.by import By

    def once():
        try:
            driver.find_element(By.XPATH, xpath).click()
            return True
        except (StaleElementReferenceException, NoSuchElementException):
            return False
    assert wait_until(once), xpath


def confirm(driver, question_part):
    assert wait_until(lambda: visible(driver, "confirm")), "no confirmation asked"
    assert question_part in text_of(driver, "confirm-text")
    click(driver, "//button[@id='confirm-yes']")


def cell_details(driver, table, row_text):
    """Per cell of the first row whose text holds `row_text`: its text,
    and the title of its <time> when it has one."""
    return js(driver, """
        const row = Array.from(document.querySelectorAll('#' + arguments[0] + ' tbody tr'))
            .find(tr => tr.textContent.includes(arguments[1]));
        return row ? Array.from(row.cells, td => {
            const t = td.querySelector('time');
            return {text: td.textContent, title: t ? t.title : null};
        }) : null;""", table, row_text)


def fold_state(driver, row_text):
    """Of the alert text in the row holding `row_text`: whether it is cut,
    whether its "more" is hidden, whether it is open."""
    return js(driver, """
        const row = Array.from(document.querySelectorAll('#alerts tbody tr'))
            .find(tr => tr.textContent.includes(arguments[0]));
        const f = row.querySelector('.fold');
        return [f.scrollHeight > f.clientHeight + 1, f.nextElementSibling.hidden, f.classList.contains('open')];""",
              row_text)


@pytest.fixture
def operated(service):
    from test_history import Platforms, settings_for
    platforms = Platforms()
    platforms.feishu_failing = True
    with RecordingPeer(respond=platforms) as peer:
        admin = free_port()
        svc = service({"adminPort": str(admin), "adminToken": TOKEN, "retryMinutes": "60",
                       "retryBaseSeconds": "3600", **settings_for(peer)})
        svc.wait_for("admin port listening on", timeout=PATIENCE)
        driver = browser()
        driver.set_window_size(1400, 2000)
        try:
            yield svc, admin, driver, peer
        finally:
            driver.quit()


def test_an_operator_reads_acts_and_gets_answers_in_the_page(operated, tmp_path):
    from selenium.webdriver.common.by import By
    svc, admin, driver, peer = operated
    for path in ("/", "/console.css", "/console.js", "/favicon.ico"):
        conn = http.client.HTTPConnection("127.0.0.1", admin, timeout=PATIENCE)
        conn.request("GET", path)
        resp = conn.getresponse()
        resp.read()
        conn.close()
        assert (resp.status, resp.getheader("Content-Security-Policy"), resp.getheader("X-Frame-Options"),
                resp.getheader("X-Content-Type-Options")) == (200, "default-src 'self'", "DENY", "nosniff"), path

    post_alert(svc, content=LONG_TEXT, groups="db", warnLevel="2")
    post_alert(svc, content="web 502 错误", groups="web", warnLevel="1")

    # The token form shows because the API asked for the token, and goes
    # once the token is given.
    driver.get(f"http://127.0.0.1:{admin}/")
    assert wait_until(lambda: visible(driver, "token-form"))
    driver.find_element(By.ID, "token").send_keys(TOKEN)
    click(driver, "//form[@id='token-form']//button")
    assert wait_until(lambda: alert_row(driver, "第1行") is not None), text_of(driver, "message")
    assert not visible(driver, "token-form")

    # Times relative, exact on hover; the long text folded with "more";
    # outcomes in words with their reasons.
    details = cell_details(driver, "alerts", "第1行")
    assert re.fullmatch(r"just now|\d+ s ago", details[0]["text"]), details[0]
    assert RFC3339.match(details[0]["title"]), details[0]
    assert fold_state(driver, "第1行") == [True, False, False], "the long text is not folded with its 'more'"
    assert fold_state(driver, "web 502") == [False, True, False], "a short text shows a 'more'"
    click(driver, "//tr[contains(., '第1行')]//button[@class='more']")
    assert fold_state(driver, "第1行") == [False, False, True]
    outcome = details[5]["text"]
    assert "dingtalk: delivered (1)" in outcome, outcome
    assert "db dingtalk: refused by the platform (1): " in outcome and "token is not exist" in outcome, outcome
    assert wait_until(lambda: "feishu: waiting to retry (1)" in cell_details(driver, "alerts", "第1行")[5]["text"]), \
        cell_details(driver, "alerts", "第1行")

    # The filters work on what the page holds, 300 ms after the last key;
    # the page asks for the newest 100.
    driver.find_element(By.ID, "filter-group").send_keys("web")
    assert wait_until(lambda: [r[1] for r in rows(driver, "alerts")] == ["web 502 错误Silence like this"])
    driver.find_element(By.ID, "filter-group").clear()
    js(driver, "document.getElementById('filter-group').dispatchEvent(new Event('input'));")
    assert wait_until(lambda: len(rows(driver, "alerts")) == 2)
    asked = js(driver, "return performance.getEntriesByType('resource').map(e => e.name)"
                       ".filter(n => n.includes('/api/alerts'));")
    assert asked and all(n.endswith("/api/alerts?limit=100") for n in asked), asked

    # "Silence like this" fills the form from the alert and says how many
    # of the recent alerts it would hold; the maker is remembered.
    click(driver, "//tr[contains(., '第1行')]//button[text()='Silence like this']")
    assert (field(driver, "groups"), field(driver, "levels"), field(driver, "contains")) == ("db", "2", "")
    assert wait_until(lambda: text_of(driver, "would-hold") == "would hold 1 of the last 2"), \
        text_of(driver, "would-hold")
    driver.find_element(By.ID, "silence-levels").clear()
    driver.find_element(By.ID, "silence-groups").send_keys(",web")
    assert wait_until(lambda: text_of(driver, "would-hold") == "would hold 2 of the last 2"), \
        text_of(driver, "would-hold")
    driver.find_element(By.ID, "silence-groups").clear()
    driver.find_element(By.ID, "silence-groups").send_keys("db")
    driver.find_element(By.ID, "silence-comment").send_keys("主库维护")
    driver.find_element(By.ID, "silence-by").send_keys(MAKER)
    click(driver, "//form[@id='silence-form']//button[@type='submit']")
    assert wait_until(lambda: cell_details(driver, "silences", "主库维护") is not None), text_of(driver, "message")
    silence = cell_details(driver, "silences", "主库维护")
    assert [c["text"] for c in silence[:3]] == ["db", "", ""]
    assert re.fullmatch(r"in (59|60) min", silence[3]["text"]) and RFC3339.match(silence[3]["title"]), silence
    assert HEX_ID.match(silence[6]["text"]) and silence[7]["text"] == MAKER, silence
    assert re.fullmatch(r"just now|\d+ s ago", silence[8]["text"]), silence
    assert field(driver, "createdBy") == MAKER and field(driver, "groups") == ""
    silence_id = silence[6]["text"]
    post_alert(svc, content="第二次 db 告警", groups="db", warnLevel="3")
    assert wait_until(lambda: (alert_row(driver, "第二次") or [""] * 5)[4] == silence_id)

    # The maker stays with this browser across a new load of the page.
    driver.refresh()
    assert wait_until(lambda: field(driver, "createdBy") == MAKER)
    assert wait_until(lambda: cell_details(driver, "silences", "主库维护") is not None)

    # Destinations: each with its route, mentions and format, and a test
    # of its own after a confirmation.
    assert wait_until(lambda: cell_details(driver, "destinations", "db dingtalk") is not None)
    dests = {r[0]: r[1:4] for r in rows(driver, "destinations")}
    assert dests == {"dingtalk": ["every alert", "everyone", "text"],
                     "db dingtalk": ["groups db; every level", "everyone", "text"],
                     "feishu": ["every alert", "nobody", "post"]}, dests
    sent_before = len(peer.requests)
    click(driver, "//tr[td[1]='db dingtalk']//button[text()='Test']")
    assert wait_until(lambda: visible(driver, "confirm"))
    click(driver, "//button[@id='confirm-no']")
    assert not visible(driver, "confirm") and len(peer.requests) == sent_before
    click(driver, "//tr[td[1]='db dingtalk']//button[text()='Test']")
    confirm(driver, "db dingtalk")
    assert wait_until(lambda: text_of(driver, "message").startswith("db dingtalk: refused by the platform")), \
        text_of(driver, "message")
    tested = [r for r in peer.requests[sent_before:]]
    assert len(tested) == 1 and "DDKEY-db" in tested[0].path, [r.path for r in tested]

    # Reload settings asks first, and shows the problems of a refused one.
    conf = svc.workdir / "config" / "application.properties"
    conf.write_text(conf.read_text() + "ddAccesToken=typo\n")
    click(driver, "//button[@id='reload']")
    confirm(driver, "Reload")
    assert wait_until(lambda: visible(driver, "reload-problems"))
    assert 'unknown key "ddAccesToken"' in text_of(driver, "reload-problems")
    assert "not reloaded" in text_of(driver, "message")

    # Preview: the documents the text would make, or, on a relay without
    # the preview, the button goes away.
    driver.find_element(By.ID, "test-text").send_keys("预览 preview")
    click(driver, "//button[@id='preview']")
    assert wait_until(lambda: not visible(driver, "preview")
                      or js(driver, "return document.querySelectorAll('#preview-documents .preview').length;") > 0)
    if visible(driver, "preview"):
        assert "预览 preview" in text_of(driver, "preview-documents")

    # Ending the silence lists it apart, and "Silence again" fills the form.
    click(driver, "//table[@id='silences']//button[text()='End']")
    assert wait_until(lambda: rows(driver, "silences") == [])
    assert wait_until(lambda: cell_details(driver, "ended-silences", silence_id) is not None)
    ended = cell_details(driver, "ended-silences", silence_id)
    assert ended[4]["text"] == "主库维护" and ended[7]["text"] == MAKER, ended
    assert re.fullmatch(r"just now|\d+ s ago", ended[3]["text"]), ended
    click(driver, f"//tr[contains(., '{silence_id}')]//button[text()='Silence again']")
    assert (field(driver, "groups"), field(driver, "comment"), field(driver, "createdBy")) == ("db", "主库维护", MAKER)
    click(driver, "//form[@id='silence-form']//button[@type='submit']")
    assert wait_until(lambda: len(rows(driver, "silences")) == 1 and rows(driver, "silences")[0][6] != silence_id)

    # The screenshot of the page with its alerts and silences.
    shot = tmp_path / "console-page.png"
    driver.execute_script("window.scrollTo(0, 0);")
    driver.save_screenshot(str(shot))
    print(f"screenshot of the console page: {shot}")

    assert driver.title == "kestrix-msg console"
    errors = [e for e in driver.get_log("browser")
              if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]]
    assert errors == []


def chips_of(driver, row_text):
    """The label chips of the alert row holding `row_text`: their texts and
    whether each is a button."""
    return js(driver, """
        const row = Array.from(document.querySelectorAll('#alerts tbody tr'))
            .find(tr => tr.textContent.includes(arguments[0]));
        return row ? Array.from(row.querySelectorAll('.chip'), c => [c.textContent, c.tagName]) : null;""",
              row_text)


def test_a_label_chip_shows_only_the_alerts_with_that_label(console):
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import WebDriverWait
    from test_sources import am_alert, notification, post as post_source
    svc, admin, driver = console

    def wait(condition, seen):
        """Waits on the page's DOM until `condition()`; tells what it saw."""
        try:
            WebDriverWait(driver, PATIENCE, poll_frequency=0.1).until(lambda d: condition())
        except TimeoutException:
            pytest.fail(f"not within {PATIENCE}s; the page shows {seen()!r}")
    cpu = notification([am_alert("HighCPU", "db1"), am_alert("HighCPU", "db2", team="dba")])
    disk = notification([am_alert("DiskFull", "web1")], groupKey='{}:{alertname="DiskFull"}',
                        groupLabels={"alertname": "DiskFull"},
                        commonLabels={"alertname": "DiskFull", "severity": "critical"})
    for doc in (cpu, disk):
        assert post_source(svc, "/alertmanager", doc)[0] == 200
    post_alert(svc, content="x plain 无标签", groups="db", warnLevel="2")

    def shown():
        return sorted(r[1].split("\n")[0].split(" ")[1] for r in rows(driver, "alerts"))

    driver.get(f"http://127.0.0.1:{admin}/")
    wait(lambda: shown() == ["DiskFull", "HighCPU", "plain"], lambda: rows(driver, "alerts"))
    # Each label of the message's alerts once, as a button.
    assert chips_of(driver, "HighCPU") == [[c, "BUTTON"] for c in (
        "alertname=HighCPU", "instance=db1", "severity=critical", "instance=db2", "team=dba")]

    click(driver, "//tr[contains(., 'HighCPU')]//button[@class='chip' and text()='team=dba']")
    wait(lambda: shown() == ["HighCPU"], shown)
    assert js(driver, "return document.getElementById('filter-label').value;") == "team=dba"
    assert text_of(driver, "alert-count") == "1 of the last 3"

    # Another chip replaces the filter: a label that both messages carry.
    js(driver, "document.getElementById('filter-label').value = '';"
               " document.getElementById('filter-label').dispatchEvent(new Event('input'));")
    wait(lambda: len(shown()) == 3, shown)
    click(driver, "//tr[contains(., 'DiskFull')]//button[@class='chip' and text()='severity=critical']")
    wait(lambda: shown() == ["DiskFull", "HighCPU"], shown)

    # "Silence like this" takes the labels every alert of the message
    # carries, and holds that message alone.
    click(driver, "//tr[contains(., 'HighCPU')]//button[text()='Silence like this']")
    assert field(driver, "labels") == "alertname=HighCPU severity=critical"
    wait(lambda: text_of(driver, "would-hold") == "would hold 1 of the last 3",
         lambda: text_of(driver, "would-hold"))

    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []

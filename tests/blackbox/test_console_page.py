"""The console's page in a real browser: Debian's Chromium, headless,
driven by selenium. A silence made through the form holds an alert back,
alert texts show as text (never as markup), and the browser logs no
error. Skips itself, with its reason, only where Chromium cannot start."""

import http.client
import json
import shutil

import pytest

from conftest import PATIENCE, free_port, wait_until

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

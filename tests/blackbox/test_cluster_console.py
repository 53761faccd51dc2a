"""The console of relays that share one database: a silence made through
any relay holds on all of them, every relay lists the alerts of all with
the relay that took each and the one that sent each delivery, and while the
database is away a change answers 503 and the last silences read hold. A
relay alone answers as it always did."""

from conftest import PATIENCE, free_port, wait_until
from test_silences import add, call, listed, post_alert, script_recording_to, script_texts

ALERT_KEYS = {"id", "received", "content", "toUser", "groups", "warnLevel", "truncated", "silencedBy",
              "deliveries"}
DELIVERY_KEYS = {"kind", "name", "outcome", "attempts", "reason"}
STATUS_KEYS = {"version", "started", "settingsLoaded", "pending", "silences", "destinations"}


def admin_of(svc):
    return int(svc.settings["adminPort"])


def alerts(svc):
    status, doc = call(admin_of(svc), "GET", "/api/alerts?limit=1000", headers={})
    assert status == 200, doc
    return doc["alerts"]


def status_of(svc):
    status, doc = call(admin_of(svc), "GET", "/api/status", headers={})
    assert status == 200, doc
    return doc


def entry(svc, content):
    """The listed alert with `content`, or None."""
    return next((a for a in alerts(svc) if a["content"] == content), None)


def cluster(postgres, relays, tmp_path, count=2):
    settings = {"clusterDatabase": postgres.create_database(), "warnScript": script_recording_to(tmp_path)}
    return relays(settings, count=count, admin=True)


def test_a_silence_made_through_one_relay_holds_on_the_other_and_ends_through_it(postgres, relays, tmp_path):
    a, b = cluster(postgres, relays, tmp_path)
    silence = add(admin_of(a), groups="db", minutes=30, comment="主库维护")
    assert wait_until(lambda: [s["id"] for s in listed(admin_of(b))] == [silence])
    assert listed(admin_of(b))[0]["comment"] == "主库维护"

    assert post_alert(b, content="db1 磁盘已满", groups="db") == (200, b"")
    b.wait_for(f"silenced by {silence}: 主库维护")
    assert script_texts(b) == [], "held back on the relay that took it"
    # The other relay lists it as silenced, taken by b.
    assert wait_until(lambda: entry(a, "db1 磁盘已满") is not None), alerts(a)
    held = entry(a, "db1 磁盘已满")
    assert (held["takenBy"], held["silencedBy"], held["deliveries"]) == ("b", silence, [])

    assert call(admin_of(b), "DELETE", f"/api/silences/{silence}") == (204, None)
    assert wait_until(lambda: listed(admin_of(a)) == [])
    assert post_alert(a, content="db2 磁盘已满", groups="db") == (200, b"")
    assert script_texts(a) == ["db2 磁盘已满"]
    assert "silenced by" not in a.stdout
    assert call(admin_of(a), "DELETE", f"/api/silences/{silence}")[0] == 404


def test_an_alert_taken_by_one_relay_is_listed_by_the_other(postgres, relays, tmp_path):
    a, b = cluster(postgres, relays, tmp_path)
    assert post_alert(a, content="disk full on a", groups="web") == (200, b"")
    assert post_alert(b, content="disk full on b", groups="web") == (200, b"")
    # An alert and its outcomes reach the database in the writer's batches:
    # wait until each relay lists both with their outcomes.
    def shared():
        return all((entry(x, text) or {}).get("deliveries") for x in (a, b)
                   for text in ("disk full on a", "disk full on b"))

    assert wait_until(shared), (alerts(a), alerts(b))

    listed_by_b = alerts(b)
    assert [x["content"] for x in listed_by_b] == ["disk full on b", "disk full on a"]
    on_a, on_b = entry(b, "disk full on a"), entry(b, "disk full on b")
    assert on_a == {**on_a, "takenBy": "a", "groups": "web", "silencedBy": None, "truncated": False}
    assert on_a["deliveries"] == [{"kind": "alert_script", "name": "", "outcome": "delivered", "attempts": 1,
                                   "reason": "", "sentBy": "a"}]
    assert on_b["takenBy"] == "b" and on_b["deliveries"][0]["sentBy"] == "b"
    assert on_a["id"] != on_b["id"]
    assert alerts(a) == listed_by_b, "both relays list the same alerts"

    status = status_of(b)
    assert (status["node"], status["databaseUp"]) == ("b", True)
    script = [d for d in status["destinations"] if d["kind"] == "alert_script"][0]
    assert script["lastOutcome"] == "delivered"


def test_the_page_of_a_relay_shows_who_took_and_who_sent_each_alert(postgres, relays, tmp_path):
    from selenium.webdriver.common.by import By
    from test_console_page import alert_row, browser
    a, b = cluster(postgres, relays, tmp_path)
    assert post_alert(a, content="disk full on a", groups="web") == (200, b"")
    driver = browser()
    try:
        driver.get(f"http://127.0.0.1:{admin_of(b)}/")
        # The page refreshes itself; the outcome may reach the database a
        # batch after its alert.
        assert wait_until(lambda: "sent by" in ((alert_row(driver, "disk full on a") or [""] * 2)[-2]))
        row = alert_row(driver, "disk full on a")
        assert row[-1] == "a", row
        assert row[-2].endswith("alert_script: delivered (1), sent by a"), row
        heads = [th.text for th in driver.find_elements(By.CSS_SELECTOR, "#alerts thead th")]
        assert heads[-1] == "Taken by", heads
        assert "relay b, database up" in driver.find_element(By.ID, "status-line").text
        assert [e for e in driver.get_log("browser") if e["level"] == "SEVERE"] == []
    finally:
        driver.quit()


def test_while_the_database_is_away_a_change_answers_503_and_the_last_silences_hold(
        private_postgres, relays, tmp_path):
    pg = private_postgres()
    (a,) = cluster(pg, relays, tmp_path, count=1)
    silence = add(admin_of(a), groups="db", minutes=30, comment="before")
    pg.stop()

    status, doc = call(admin_of(a), "POST", "/api/silences", {"groups": "web", "minutes": 5})
    assert status == 503 and doc["error"].startswith("silence not kept: "), (status, doc)
    status, doc = call(admin_of(a), "DELETE", f"/api/silences/{silence}")
    assert status == 503 and doc["error"].startswith("silence not ended: "), (status, doc)
    assert [s["id"] for s in listed(admin_of(a))] == [silence]

    assert post_alert(a, content="db3 磁盘已满", groups="db") == (200, b"")
    a.wait_for(f"silenced by {silence}: before")
    assert post_alert(a, content="web1 down", groups="web") == (200, b"")
    assert script_texts(a) == ["web1 down"]
    a.wait_for(r"recent alerts: \d+ alerts and \d+ outcomes not shared with the cluster: ")
    # The console lists what this relay took itself, and says the database is away.
    own = entry(a, "web1 down")
    assert own is not None and own["takenBy"] == "a" and own["deliveries"][0]["sentBy"] == "a", alerts(a)
    assert wait_until(lambda: status_of(a)["databaseUp"] is False)


def test_a_relay_alone_names_no_relay(service, tmp_path):
    admin = free_port()
    svc = service({"adminPort": str(admin), "warnScript": script_recording_to(tmp_path)})
    svc.wait_for("admin port listening on", timeout=PATIENCE)
    assert post_alert(svc, content="disk full") == (200, b"")
    (alone,) = alerts(svc)
    assert set(alone) == ALERT_KEYS
    assert [set(d) for d in alone["deliveries"]] == [DELIVERY_KEYS]
    assert set(status_of(svc)) == STATUS_KEYS
    assert "cluster" not in svc.stdout

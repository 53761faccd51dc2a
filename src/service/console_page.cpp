// The console's page: one HTML document, its style sheet and script, and
// its icon, all inside the binary, so that the console works on a host
// without internet. The script inserts every value as text, never as markup.
#include "service/console_page.h"

namespace {

constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kestrix-msg console</title>
<link rel="stylesheet" href="/console.css">
<link rel="icon" href="/favicon.ico">
<script src="/console.js" defer></script>
</head>
<body>
<header>
  <h1>kestrix-msg</h1>
  <span id="status-line"></span>
  <button type="button" id="reload">Reload settings</button>
</header>
<p id="message" role="status"></p>
<form id="token-form" hidden>
  <label for="token">Console token</label>
  <input id="token" name="token" type="password" autocomplete="off">
  <button type="submit">Use token</button>
</form>
<main>
<section>
  <h2>Destinations</h2>
  <table id="destinations">
    <thead><tr><th>Kind</th><th>Name</th><th>On</th><th>Pending</th><th>Last outcome</th><th>At</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Recent alerts</h2>
  <div class="filters">
    <label for="filter-text">Text</label> <input id="filter-text" name="filter-text">
    <label for="filter-group">Group</label> <input id="filter-group" name="filter-group">
    <label for="filter-outcome">Outcome</label>
    <select id="filter-outcome" name="filter-outcome">
      <option value="">any</option>
      <option>delivered</option><option>failed_for_now</option><option>refused</option>
      <option>held_back</option><option>pending_retry</option><option>given_up</option>
      <option value="silenced">silenced</option>
    </select>
  </div>
  <table id="alerts">
    <thead><tr><th>Received</th><th>Text</th><th>Groups</th><th>Level</th><th>Silenced by</th><th>Deliveries</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Silences</h2>
  <table id="silences">
    <thead><tr><th>Groups</th><th>Levels</th><th>Text contains</th><th>Until</th><th>Comment</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
  <form id="silence-form">
    <label for="silence-groups">Groups</label> <input id="silence-groups" name="groups" placeholder="db,web or *">
    <label for="silence-levels">Levels</label> <input id="silence-levels" name="levels" placeholder="1,2">
    <label for="silence-contains">Text contains</label> <input id="silence-contains" name="contains">
    <label for="silence-minutes">Minutes</label> <input id="silence-minutes" name="minutes" type="number" min="1" max="10080" value="60" required>
    <label for="silence-comment">Comment</label> <input id="silence-comment" name="comment">
    <button type="submit">Add silence</button>
  </form>
</section>
<section>
  <h2>Test send</h2>
  <form id="test-form">
    <label for="test-text">Text</label> <input id="test-text" name="text" required>
    <button type="submit">Send to every destination</button>
  </form>
  <ul id="test-results"></ul>
</section>
</main>
</body>
</html>
)PAGE";

constexpr std::string_view kStyle =
    R"PAGE(body { font-family: system-ui, "Noto Sans CJK SC", sans-serif; margin: 0 1.5em 2em; color: #1b1f24; }
header { display: flex; align-items: baseline; gap: 1em; border-bottom: 1px solid #ccd; }
h1 { font-size: 1.4em; margin: 0.6em 0; }
h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
th, td { text-align: left; padding: 0.25em 0.5em; border-bottom: 1px solid #e4e6eb; vertical-align: top; }
td.text { white-space: pre-wrap; word-break: break-word; max-width: 40em; }
form, .filters { margin: 0.6em 0; display: flex; flex-wrap: wrap; gap: 0.4em; align-items: center; }
#message { min-height: 1.2em; color: #8a1c1c; }
.delivered { color: #17663a; }
.refused, .given_up { color: #8a1c1c; }
.failed_for_now, .pending_retry, .held_back { color: #8a5a00; }
)PAGE";

constexpr std::string_view kScript = R"PAGE("use strict";
// The console's page: every value from the service goes in as text, never
// as markup, since alert texts come from whoever reaches the intake.

const tokenKey = "kestrix-console-token";

function headers(changes) {
  const h = {};
  const token = sessionStorage.getItem(tokenKey);
  if (token) h["Authorization"] = "Bearer " + token;
  if (changes) {
    h["Content-Type"] = "application/json";
    h["X-Requested-With"] = "kestrix-console";
  }
  return h;
}

function say(text) {
  document.getElementById("message").textContent = text;
}

async function api(method, path, body) {
  const changes = method !== "GET";
  const options = { method: method, headers: headers(changes) };
  if (body !== undefined) options.body = JSON.stringify(body);
  const answer = await fetch(path, options);
  if (answer.status === 401) {
    document.getElementById("token-form").hidden = false;
    throw new Error("this console needs its token");
  }
  const text = await answer.text();
  const data = text ? JSON.parse(text) : {};
  if (!answer.ok && data.problems) throw new Error(data.problems.join("; "));
  if (!answer.ok) throw new Error(data.error || "HTTP " + answer.status);
  return data;
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text === null || text === undefined ? "" : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function fill(tableId, items, addRow) {
  const body = document.querySelector("#" + tableId + " tbody");
  body.replaceChildren();
  for (const item of items) {
    const row = document.createElement("tr");
    addRow(row, item);
    body.appendChild(row);
  }
}

// In a cluster: the status names this relay, each alert the relay that
// took it and each delivery the relay that sent it. A relay alone shows
// none of it.
let cluster = false;

function showTakenByColumn() {
  if (document.getElementById("taken-by")) return;
  const th = document.createElement("th");
  th.id = "taken-by";
  th.textContent = "Taken by";
  document.querySelector("#alerts thead tr").appendChild(th);
}

async function showStatus() {
  const s = await api("GET", "/api/status");
  cluster = s.node !== undefined;
  document.getElementById("status-line").textContent =
    "version " + s.version + ", started " + s.started + ", settings of " + s.settingsLoaded +
    ", " + s.pending + " pending, " + s.silences + " silences" +
    (cluster ? ", relay " + s.node + ", database " + (s.databaseUp ? "up" : "away") : "");
  fill("destinations", s.destinations || [], (row, d) => {
    cell(row, d.kind);
    cell(row, d.name);
    cell(row, d.on ? "yes" : "no");
    cell(row, d.pending);
    cell(row, d.lastOutcome, d.lastOutcome);
    cell(row, d.lastAt);
  });
}

function alertShown(a) {
  const text = document.getElementById("filter-text").value;
  const group = document.getElementById("filter-group").value.trim();
  const outcome = document.getElementById("filter-outcome").value;
  if (text && !a.content.includes(text)) return false;
  if (group && !a.groups.split(/[,; \t]+/).includes(group)) return false;
  if (outcome === "silenced") return a.silencedBy !== null;
  if (outcome) return a.deliveries.some((d) => d.outcome === outcome);
  return true;
}

// The newest alerts as last fetched; the filters look through these.
let recentAlerts = [];
let filterTimer = null;

async function showAlerts() {
  const data = await api("GET", "/api/alerts?limit=100");
  recentAlerts = data.alerts;
  drawAlerts();
}

// After the last key of a filter, once typing pauses.
function filterLater() {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(drawAlerts, 300);
}

function drawAlerts() {
  if (cluster) showTakenByColumn();
  fill("alerts", recentAlerts.filter(alertShown), (row, a) => {
    cell(row, a.received);
    cell(row, a.content + (a.truncated ? " …" : ""), "text");
    cell(row, a.groups);
    cell(row, a.warnLevel);
    cell(row, a.silencedBy === null ? "" : a.silencedBy);
    const td = cell(row, "");
    for (const d of a.deliveries) {
      const line = document.createElement("div");
      line.className = d.outcome;
      line.textContent = (d.name ? d.name + " " : "") + d.kind + ": " + d.outcome +
        " (" + d.attempts + ")" + (d.reason ? " " + d.reason : "") +
        (d.sentBy !== undefined ? ", sent by " + d.sentBy : "");
      td.appendChild(line);
    }
    if (a.takenBy !== undefined) cell(row, a.takenBy);
  });
}

async function showSilences() {
  const data = await api("GET", "/api/silences");
  fill("silences", data.silences, (row, s) => {
    cell(row, s.groups);
    cell(row, s.levels);
    cell(row, s.contains);
    cell(row, s.until);
    cell(row, s.comment);
    const end = document.createElement("button");
    end.type = "button";
    end.textContent = "End";
    end.addEventListener("click", () => act(async () => {
      await api("DELETE", "/api/silences/" + encodeURIComponent(s.id));
      say("silence ended");
      await showSilences();
    }));
    cell(row, "").appendChild(end);
  });
}

async function act(work) {
  try {
    await work();
  } catch (e) {
    say(e.message);
  }
}

async function refresh() {
  await act(async () => {
    await showStatus();
    await showAlerts();
  });
}

function formValues(form) {
  const values = {};
  for (const input of form.querySelectorAll("input")) values[input.name] = input.value;
  return values;
}

function setUp() {
  document.getElementById("reload").addEventListener("click", () => act(async () => {
    await api("POST", "/-/reload");
    say("settings reloaded");
    await refresh();
  }));
  document.getElementById("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(tokenKey, document.getElementById("token").value);
    document.getElementById("token-form").hidden = true;
    say("");
    refresh();
    act(showSilences);
  });
  document.getElementById("silence-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const values = formValues(event.target);
    values.minutes = Number(values.minutes);
    act(async () => {
      const made = await api("POST", "/api/silences", values);
      say("silence " + made.id + " added");
      event.target.reset();
      await showSilences();
    });
  });
  document.getElementById("test-form").addEventListener("submit", (event) => {
    event.preventDefault();
    act(async () => {
      const data = await api("POST", "/api/test-send", formValues(event.target));
      const list = document.getElementById("test-results");
      list.replaceChildren();
      for (const r of data.results) {
        const item = document.createElement("li");
        item.className = r.outcome;
        item.textContent = (r.name ? r.name + " " : "") + r.kind + ": " + r.outcome + (r.reason ? " (" + r.reason + ")" : "");
        list.appendChild(item);
      }
    });
  });
  for (const id of ["filter-text", "filter-group", "filter-outcome"])
    document.getElementById(id).addEventListener("input", filterLater);
  refresh();
  act(showSilences);
  setInterval(refresh, 5000);
}

document.addEventListener("DOMContentLoaded", setUp);
)PAGE";

constexpr std::string_view kIcon =
    R"PAGE(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="7" fill="#c0392b"/><rect x="7" y="3" width="2" height="7" fill="#fff"/><rect x="7" y="11" width="2" height="2" fill="#fff"/></svg>
)PAGE";

// Nothing but the page's own files may run or load, and no other site may
// frame it.
HttpAnswer asset(std::string_view type, std::string_view body) {
  HttpAnswer answer{200, std::string(type), std::string(body)};
  answer.headers = {{"Content-Security-Policy", "default-src 'self'"},
                    {"X-Frame-Options", "DENY"},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Cache-Control", "no-cache"}};
  return answer;
}

}  // namespace

bool consolePageAnswer(std::string_view method, std::string_view path, HttpAnswer* answer) {
  if (method != "GET" && method != "HEAD") return false;
  if (path == "/")
    *answer = asset("text/html; charset=utf-8", kPage);
  else if (path == "/console.css")
    *answer = asset("text/css; charset=utf-8", kStyle);
  else if (path == "/console.js")
    *answer = asset("text/javascript; charset=utf-8", kScript);
  else if (path == "/favicon.ico")
    *answer = asset("image/svg+xml", kIcon);
  else
    return false;
  return true;
}

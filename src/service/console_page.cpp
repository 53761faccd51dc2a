// The console's page: one HTML document, its style sheet and script, and
// its icon, all inside the binary, so that the console works on a host
// without internet. The script inserts every value as text, never as markup.
#include "service/console_page.h"

namespace {

// The tables come empty; the script fills each `tbody` by its table's id, one cell after another,
// so a column moved in a `thead` must move in that table's row builder too. In the forms, the
// `name` of an input is the key the script reads or sends: the test form posts all its inputs, and
// `answerTestSend` refuses members other than "text", "kind" and "name". The outcome options carry
// the names that deliveries report, except "silenced", which tests `silencedBy` instead. Script
// and style are linked, not inline, because the policy set in `asset` blocks inline ones.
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
<ul id="reload-problems" hidden></ul>
<div id="confirm" role="alertdialog" aria-labelledby="confirm-text" hidden>
  <span id="confirm-text"></span>
  <button type="button" id="confirm-yes">Yes</button>
  <button type="button" id="confirm-no">Cancel</button>
</div>
<form id="token-form" hidden>
  <label for="token">This console needs its token</label>
  <input id="token" name="token" type="password" autocomplete="off">
  <button type="submit">Use token</button>
</form>
<main>
<section>
  <h2>Recent alerts</h2>
  <div class="filters">
    <label for="filter-text">Text</label> <input id="filter-text" name="filter-text">
    <label for="filter-group">Group</label> <input id="filter-group" name="filter-group">
    <label for="filter-label">Label</label> <input id="filter-label" name="filter-label" placeholder="name=value">
    <label for="filter-outcome">Outcome</label>
    <select id="filter-outcome" name="filter-outcome">
      <option value="">any</option>
      <option value="delivered">delivered</option>
      <option value="pending_retry">waiting to retry</option>
      <option value="failed_for_now">failed, not retried</option>
      <option value="held_back">held back by the rate limit</option>
      <option value="refused">refused by the platform</option>
      <option value="given_up">given up</option>
      <option value="silenced">silenced</option>
    </select>
    <span id="alert-count"></span>
  </div>
  <table id="alerts">
    <thead><tr><th>Received</th><th>Text</th><th>Groups</th><th>Level</th><th>Silenced by</th><th>Outcome</th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Silences</h2>
  <table id="silences">
    <thead><tr><th>Groups</th><th>Levels</th><th>Text contains</th><th>Ends</th><th>Comment</th><th>Labels</th><th>ID</th><th>Made by</th><th>Made</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
  <form id="silence-form">
    <label for="silence-groups">Groups</label> <input id="silence-groups" name="groups" placeholder="db,web or *">
    <label for="silence-levels">Levels</label> <input id="silence-levels" name="levels" placeholder="1,2">
    <label for="silence-contains">Text contains</label> <input id="silence-contains" name="contains">
    <label for="silence-labels">Labels</label> <input id="silence-labels" name="labels" placeholder="name=value name=value">
    <label for="silence-minutes">Minutes</label> <input id="silence-minutes" name="minutes" type="number" min="1" max="10080" value="60" required>
    <label for="silence-comment">Comment</label> <input id="silence-comment" name="comment">
    <label for="silence-by">Made by</label> <input id="silence-by" name="createdBy" maxlength="256" placeholder="your name">
    <button type="submit">Add silence</button>
    <span id="would-hold" role="status"></span>
  </form>
  <h3>Ended in the last 24 hours</h3>
  <table id="ended-silences">
    <thead><tr><th>Groups</th><th>Levels</th><th>Text contains</th><th>Ended</th><th>Comment</th><th>Labels</th><th>ID</th><th>Made by</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Destinations</h2>
  <table id="destinations">
    <thead><tr><th>Destination</th><th>Route</th><th>Mentions</th><th>Format</th><th>On</th><th>Pending</th><th>Last outcome</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
</section>
<section>
  <h2>Test send</h2>
  <form id="test-form">
    <label for="test-text">Text</label> <input id="test-text" name="text" required>
    <button type="submit">Send to every destination</button>
    <button type="button" id="preview">Preview</button>
  </form>
  <ul id="test-results"></ul>
  <div id="preview-documents"></div>
</section>
</main>
</body>
</html>
)PAGE";

// Some rules carry behaviour, not just looks. The `[hidden]` rule needs its `!important`:
// `#confirm` and the forms set `display: flex`, which would otherwise beat the browser's own rule
// for the attribute and show the box at load. `.fold` clips at three lines, and the script
// compares its full height with its clipped one: 90 pixels of text in a box of 54 brings up the
// "more" button, 54 in 54 does not. The words "more" and "less" depend on that button directly
// following the fold. The classes at the end are outcome names, which the script sets as they
// arrive, so a new outcome has no colour until it is added here.
constexpr std::string_view kStyle =
    R"PAGE(body { font-family: system-ui, "Noto Sans CJK SC", sans-serif; margin: 0 1.5em 2em; color: #1b1f24; }
[hidden] { display: none !important; }
button { white-space: nowrap; }
header { display: flex; align-items: baseline; gap: 1em; border-bottom: 1px solid #ccd; }
h1 { font-size: 1.4em; margin: 0.6em 0; }
h2 { font-size: 1.1em; margin-top: 1.5em; }
h3 { font-size: 1em; margin-top: 1.2em; color: #555; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
th, td { text-align: left; padding: 0.25em 0.5em; border-bottom: 1px solid #e4e6eb; vertical-align: top; }
td.text { max-width: 40em; }
.fold { white-space: pre-wrap; word-break: break-word; display: -webkit-box; -webkit-box-orient: vertical;
  -webkit-line-clamp: 3; overflow: hidden; }
.fold.open { display: block; -webkit-line-clamp: none; }
button.more { border: none; background: none; color: #1f5fbf; padding: 0; cursor: pointer; }
button.more::after { content: "more"; }
button.like { display: block; margin-top: 0.3em; font-size: 0.85em; }
.fold.open + button.more::after { content: "less"; }
td.id { font-family: ui-monospace, monospace; font-size: 0.9em; }
time { border-bottom: 1px dotted #99a; }
.chips { display: flex; flex-wrap: wrap; gap: 0.3em; margin-top: 0.2em; }
.chip { background: #e8eef8; border-radius: 0.8em; padding: 0 0.6em; font-size: 0.85em; }
button.chip { border: none; font-family: inherit; color: inherit; cursor: pointer; }
button.chip:hover { background: #cfdcf3; }
form, .filters { margin: 0.6em 0; display: flex; flex-wrap: wrap; gap: 0.4em; align-items: center; }
#message { min-height: 1.2em; color: #3a4250; }
#reload-problems { color: #8a1c1c; }
#would-hold { color: #555; }
#confirm { position: fixed; top: 1em; left: 50%; transform: translateX(-50%); background: #fff; z-index: 2;
  border: 1px solid #99a; box-shadow: 0 2px 8px #0003; padding: 0.8em 1em; display: flex; gap: 0.6em; align-items: center; }
.preview pre { background: #f5f6f8; padding: 0.5em; white-space: pre-wrap; word-break: break-word; }
.delivered { color: #17663a; }
.refused, .given_up { color: #8a1c1c; }
.failed_for_now, .pending_retry, .held_back { color: #8a5a00; }
)PAGE";

// `setUp` starts a round, repeated every 5000 ms: status, alerts, silences, in that order, because
// `showAlerts` reads the `cluster` flag that `showStatus` sets. The three share one `act`, so the
// first failure ends the round and shows its message. Filters and the "would hold" count work on
// `heldAlerts` without a new request. `confirmThen` swaps both buttons for clones, which carry no
// listeners; otherwise a cancelled question's work would run at the next Yes. `formHolds` wants
// every filled matcher to match: groups "db" with level "1" does not hold a "db" alert of level
// "2", and an empty form holds nothing.
constexpr std::string_view kScript = R"PAGE("use strict";
// The console's page: every value from the service goes in as text, never
// as markup, since alert texts come from whoever reaches the intake.

const tokenKey = "kestrix-console-token";
const makerKey = "kestrix-console-created-by";
const alertLimit = 100;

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

function byId(id) {
  return document.getElementById(id);
}

function say(text) {
  byId("message").textContent = text;
}

// An answer that is not 2xx, with what it says.
class Refusal extends Error {
  constructor(status, data) {
    super(data.problems ? data.problems.join("; ") : data.error || "HTTP " + status);
    this.status = status;
    this.data = data;
  }
}

async function api(method, path, body) {
  const changes = method !== "GET";
  const options = { method: method, headers: headers(changes) };
  if (body !== undefined) options.body = JSON.stringify(body);
  const answer = await fetch(path, options);
  if (answer.status === 401) {
    byId("token-form").hidden = false;
    throw new Error("this console needs its token");
  }
  const text = await answer.text();
  let data = {};
  try {
    data = text ? JSON.parse(text) : {};
  } catch (e) {
    data = { error: text };
  }
  if (!answer.ok) throw new Refusal(answer.status, data);
  return data;
}

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function cell(row, text, className) {
  const td = element("td", text === null || text === undefined ? "" : text, className);
  row.appendChild(td);
  return td;
}

function button(text, onClick) {
  const b = element("button", text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

function fill(tableId, items, addRow) {
  const body = document.querySelector("#" + tableId + " tbody");
  body.replaceChildren();
  for (const item of items) {
    const row = document.createElement("tr");
    addRow(row, item);
    body.appendChild(row);
  }
  showMoreWhereFolded(body);
}

// Times: relative, with the exact time on hover.
function relative(iso) {
  const seconds = Math.round((Date.parse(iso) - Date.now()) / 1000);
  const size = Math.abs(seconds);
  let amount;
  if (size < 10) return "just now";
  if (size < 60) amount = size + " s";
  else if (size < 7200) amount = Math.round(size / 60) + " min";
  else if (size < 172800) amount = Math.round(size / 3600) + " h";
  else amount = Math.round(size / 86400) + " d";
  return seconds < 0 ? amount + " ago" : "in " + amount;
}

function timeElement(iso) {
  const t = element("time", relative(iso));
  t.dateTime = iso;
  t.title = iso;
  return t;
}

function timeCell(row, iso) {
  const td = cell(row, "");
  if (iso) td.appendChild(timeElement(iso));
  return td;
}

// Long texts fold to three lines; "more" unfolds them. The button's words
// come from the style sheet, so that the cell's text is the text alone.
function foldedCell(row, text) {
  const td = cell(row, "", "text");
  const fold = element("div", text, "fold");
  const more = button("", () => {
    const open = fold.classList.toggle("open");
    more.setAttribute("aria-label", open ? "less" : "more");
  });
  more.className = "more";
  more.setAttribute("aria-label", "more");
  more.hidden = true;
  td.append(fold, more);
  return td;
}

function showMoreWhereFolded(body) {
  for (const fold of body.querySelectorAll(".fold:not(.open)"))
    fold.nextElementSibling.hidden = fold.scrollHeight <= fold.clientHeight + 1;
}

const outcomeWords = {
  delivered: "delivered",
  pending_retry: "waiting to retry",
  failed_for_now: "failed, not retried",
  held_back: "held back by the rate limit",
  refused: "refused by the platform",
  given_up: "given up",
};

function outcomeText(outcome, reason) {
  return (outcomeWords[outcome] || outcome) + (reason ? ": " + reason : "");
}

// "name=value" of each label of `labels` (name to value).
function labelPairs(labels) {
  return Object.entries(labels || {}).map(([name, value]) => name + "=" + value);
}

// A source message's labels: those of each of its alerts, each pair once.
function messagePairs(a) {
  return Array.from(new Set((a.labels || []).flatMap(labelPairs)));
}

// The labels that every alert of a source message carries.
function commonLabels(a) {
  const sets = a.labels || [];
  if (!sets.length) return {};
  return Object.fromEntries(Object.entries(sets[0]).filter(([name, value]) => sets.every((l) => l[name] === value)));
}

// One chip per "name=value"; with `onPick`, each is a button that calls it
// with its pair.
function chips(pairs, onPick) {
  const span = element("span", null, "chips");
  for (const pair of pairs) {
    if (!onPick) {
      span.appendChild(element("span", pair, "chip"));
      continue;
    }
    const chip = button(pair, () => onPick(pair));
    chip.className = "chip";
    chip.title = "show only the alerts with " + pair;
    span.appendChild(chip);
  }
  return span;
}

// Whether an alert of the message `a` has the label of `filter`: "name=value",
// or "name" for any value.
function hasLabel(a, filter) {
  const eq = filter.indexOf("=");
  const name = eq < 0 ? filter : filter.slice(0, eq);
  return (a.labels || []).some((l) => Object.hasOwn(l, name) && (eq < 0 || l[name] === filter.slice(eq + 1)));
}

function filterByLabel(pair) {
  byId("filter-label").value = pair;
  showAlerts();
}

function labelsText(labels) {
  return labelPairs(labels).join(" ");
}

// "a=b c=d" or "a=b,c=d" as an object; false when a piece has no "=".
function parseLabels(text) {
  const labels = {};
  for (const piece of text.split(/[,\s]+/).filter((p) => p)) {
    const eq = piece.indexOf("=");
    if (eq <= 0) return false;
    labels[piece.slice(0, eq)] = piece.slice(eq + 1);
  }
  return labels;
}

// Runs `work` after the user confirms `question` in the page.
function confirmThen(question, work) {
  const box = byId("confirm");
  byId("confirm-text").textContent = question;
  box.hidden = false;
  const yes = byId("confirm-yes").cloneNode(true);
  const no = byId("confirm-no").cloneNode(true);
  byId("confirm-yes").replaceWith(yes);
  byId("confirm-no").replaceWith(no);
  yes.addEventListener("click", () => {
    box.hidden = true;
    act(work);
  });
  no.addEventListener("click", () => {
    box.hidden = true;
  });
  yes.focus();
}

async function act(work) {
  try {
    await work();
  } catch (e) {
    say(e.message);
  }
}

// In a cluster: the status names this relay, each alert the relay that
// took it and each delivery the relay that sent it. A relay alone shows
// none of it.
let cluster = false;
let heldAlerts = [];

function showTakenByColumn() {
  if (byId("taken-by")) return;
  const th = element("th", "Taken by");
  th.id = "taken-by";
  document.querySelector("#alerts thead tr").appendChild(th);
}

async function testOne(d) {
  const label = d.name ? d.name + " " + d.kind : d.kind;
  const text = "Test from the console to " + label;
  const data = await api("POST", "/api/test-send", { text: text, kind: d.kind, name: d.name });
  const r = data.results[0];
  say(label + ": " + outcomeText(r.outcome, r.reason));
}

function routeText(route) {
  if (!route) return "";
  if (route.default) return route.unmatchedOnly ? "alerts no named destination takes" : "every alert";
  const groups = route.everyGroup ? "every group" : "groups " + route.groups.join(", ");
  return groups + (route.levels.length ? "; levels " + route.levels.join(", ") : "; every level");
}

function mentionsText(m) {
  if (!m) return "";
  const who = m.everyone ? "everyone" : m.who.join(", ");
  if (!who) return "nobody";
  return who + (m.levels.length ? " at levels " + m.levels.join(", ") : "");
}

async function showStatus() {
  const s = await api("GET", "/api/status");
  cluster = s.node !== undefined;
  byId("status-line").textContent =
    "version " + s.version + ", started " + relative(s.started) + ", settings of " + relative(s.settingsLoaded) +
    ", " + s.pending + " pending, " + s.silences + " silences" +
    (cluster ? ", relay " + s.node + ", database " + (s.databaseUp ? "up" : "away") : "");
  byId("status-line").title = "started " + s.started + ", settings of " + s.settingsLoaded;
  const routes = {};
  for (const d of (await api("GET", "/api/destinations")).destinations) routes[d.kind + "/" + d.name] = d;
  fill("destinations", s.destinations || [], (row, d) => {
    const r = routes[d.kind + "/" + d.name];
    cell(row, d.name ? d.name + " " + d.kind : d.kind);
    cell(row, r ? routeText(r.route) : "");
    cell(row, r ? mentionsText(r.mentions) : "");
    cell(row, r ? r.format : "");
    cell(row, d.on ? "yes" : "no");
    cell(row, d.pending);
    const last = cell(row, d.lastOutcome ? outcomeText(d.lastOutcome) + " " : "", d.lastOutcome);
    if (d.lastAt) last.appendChild(timeElement(d.lastAt));
    const actions = cell(row, "");
    if (d.on) {
      const label = d.name ? d.name + " " + d.kind : d.kind;
      actions.appendChild(button("Test", () => confirmThen("Send a test message to " + label + "?", () => testOne(d))));
    }
  });
}

function splitGroups(text) {
  return (text || "").split(/[,;\s]+/).filter((g) => g);
}

function alertShown(a) {
  const text = byId("filter-text").value;
  const group = byId("filter-group").value.trim();
  const outcome = byId("filter-outcome").value;
  const label = byId("filter-label").value.trim();
  if (text && !a.content.includes(text)) return false;
  if (group && !splitGroups(a.groups).includes(group)) return false;
  if (label && !hasLabel(a, label)) return false;
  if (outcome === "silenced") return a.silencedBy !== null;
  if (outcome) return a.deliveries.some((d) => d.outcome === outcome);
  return true;
}

// The silence form from an alert: its groups, its level and the labels
// that all of its alerts carry; its text only when it has neither groups
// nor labels.
function silenceLike(a) {
  const form = byId("silence-form");
  const common = commonLabels(a);
  const hasLabels = Object.keys(common).length > 0;
  form.elements.groups.value = splitGroups(a.groups).join(",");
  form.elements.levels.value = a.warnLevel || "";
  form.elements.labels.value = labelsText(common);
  form.elements.contains.value = a.groups || hasLabels ? "" : a.content.split("\n")[0].slice(0, 200);
  form.scrollIntoView({ block: "center" });
  form.elements.comment.focus();
  showWouldHold();
}

function showAlerts() {
  if (cluster) showTakenByColumn();
  const shown = heldAlerts.filter(alertShown);
  byId("alert-count").textContent = shown.length + " of the last " + heldAlerts.length;
  fill("alerts", shown, (row, a) => {
    timeCell(row, a.received);
    const text = foldedCell(row, a.content + (a.truncated ? " …" : ""));
    if (a.labels) text.appendChild(chips(messagePairs(a), filterByLabel));
    const like = button("Silence like this", () => silenceLike(a));
    like.className = "like";
    text.appendChild(like);
    cell(row, a.groups);
    cell(row, a.warnLevel);
    cell(row, a.silencedBy === null ? "" : a.silencedBy);
    const td = cell(row, a.silencedBy !== null && a.deliveries.length === 0 ? "not sent: silenced" : "");
    for (const d of a.deliveries) {
      const line = element("div", (d.name ? d.name + " " : "") + d.kind + ": " + (outcomeWords[d.outcome] || d.outcome) +
        " (" + d.attempts + ")" + (d.reason ? ": " + d.reason : "") +
        (d.sentBy !== undefined ? ", sent by " + d.sentBy : ""), d.outcome);
      line.title = d.attempts + (d.attempts === 1 ? " attempt" : " attempts");
      td.appendChild(line);
    }
    if (a.takenBy !== undefined) cell(row, a.takenBy);
  });
}

async function fetchAlerts() {
  const data = await api("GET", "/api/alerts?limit=" + alertLimit);
  heldAlerts = data.alerts;
  showAlerts();
  showWouldHold();
}

// Whether the silence of the form would hold `a` back, as the relay
// matches: every matcher it sets matches.
function formHolds(f, a) {
  let set = false;
  const groups = splitGroups(f.groups);
  if (groups.length) {
    set = true;
    const own = splitGroups(a.groups);
    if (!groups.includes("*") && !groups.some((g) => own.includes(g))) return false;
  }
  const levels = splitGroups(f.levels);
  if (levels.length) {
    set = true;
    if (!levels.includes((a.warnLevel || "").trim())) return false;
  }
  if (f.contains) {
    set = true;
    if (!a.content.includes(f.contains)) return false;
  }
  const labels = f.labels ? parseLabels(f.labels) : {};
  // As the relay matches: every alert of the message carries every label.
  for (const [name, value] of Object.entries(labels || {})) {
    set = true;
    if (!a.labels || !a.labels.length || !a.labels.every((l) => l[name] === value)) return false;
  }
  return set;
}

function showWouldHold() {
  const f = formValues(byId("silence-form"));
  const out = byId("would-hold");
  if (!f.groups.trim() && !f.levels.trim() && !f.contains && !f.labels.trim()) {
    out.textContent = "";
    return;
  }
  const held = heldAlerts.filter((a) => formHolds(f, a)).length;
  out.textContent = "would hold " + held + " of the last " + heldAlerts.length;
}

function silenceCells(row, s) {
  cell(row, s.groups);
  cell(row, s.levels);
  cell(row, s.contains);
}

function silenceAgain(s) {
  const form = byId("silence-form");
  form.elements.groups.value = s.groups;
  form.elements.levels.value = s.levels;
  form.elements.contains.value = s.contains;
  form.elements.labels.value = labelsText(s.labels);
  form.elements.comment.value = s.comment;
  form.scrollIntoView({ block: "center" });
  form.elements.minutes.focus();
  showWouldHold();
}

async function showSilences() {
  const data = await api("GET", "/api/silences");
  fill("silences", data.silences, (row, s) => {
    silenceCells(row, s);
    timeCell(row, s.until);
    foldedCell(row, s.comment);
    cell(row, "").appendChild(chips(labelPairs(s.labels)));
    cell(row, s.id, "id");
    cell(row, s.createdBy);
    timeCell(row, s.created);
    cell(row, "").appendChild(button("End", () => act(async () => {
      await api("DELETE", "/api/silences/" + encodeURIComponent(s.id));
      say("silence " + s.id + " ended");
      await showSilences();
    })));
  });
  fill("ended-silences", data.ended || [], (row, s) => {
    silenceCells(row, s);
    timeCell(row, s.until);
    foldedCell(row, s.comment);
    cell(row, "").appendChild(chips(labelPairs(s.labels)));
    cell(row, s.id, "id");
    cell(row, s.createdBy);
    cell(row, "").appendChild(button("Silence again", () => silenceAgain(s)));
  });
}

async function refresh() {
  await act(async () => {
    await showStatus();
    await fetchAlerts();
    await showSilences();
  });
}

function formValues(form) {
  const values = {};
  for (const input of form.querySelectorAll("input")) values[input.name] = input.value;
  return values;
}

function showProblems(problems) {
  const list = byId("reload-problems");
  list.replaceChildren(...problems.map((p) => element("li", p)));
  list.hidden = problems.length === 0;
}

async function reload() {
  showProblems([]);
  try {
    await api("POST", "/-/reload");
  } catch (e) {
    if (!(e instanceof Refusal) || !e.data.problems) throw e;
    say("settings not reloaded: the settings in force stay");
    showProblems(e.data.problems);
    return;
  }
  say("settings reloaded");
  await refresh();
}

async function addSilence(form) {
  const values = formValues(form);
  const body = { minutes: Number(values.minutes) };
  for (const key of ["groups", "levels", "contains", "comment", "createdBy"])
    if (values[key].trim()) body[key] = values[key];
  if (values.labels.trim()) {
    const labels = parseLabels(values.labels);
    if (!labels) throw new Error("labels are name=value pairs");
    body.labels = labels;
  }
  localStorage.setItem(makerKey, values.createdBy);
  const made = await api("POST", "/api/silences", body);
  say("silence " + made.id + " added");
  form.reset();
  form.elements.createdBy.value = values.createdBy;
  showWouldHold();
  await showSilences();
}

function showResults(results) {
  const list = byId("test-results");
  list.replaceChildren();
  for (const r of results)
    list.appendChild(element("li", (r.name ? r.name + " " : "") + r.kind + ": " + outcomeText(r.outcome, r.reason), r.outcome));
}

// A relay without the preview answers 404: the button goes away.
async function preview() {
  const place = byId("preview-documents");
  let data;
  try {
    data = await api("POST", "/api/preview", formValues(byId("test-form")));
  } catch (e) {
    if (e instanceof Refusal && e.status === 404) {
      byId("preview").hidden = true;
      say("this relay has no preview");
      return;
    }
    throw e;
  }
  place.replaceChildren();
  for (const d of data.deliveries || []) {
    const block = element("div", null, "preview");
    block.appendChild(element("h4", d.destination ? d.destination + " " + d.channel : d.channel));
    const doc = typeof d.document === "string" ? d.document : JSON.stringify(d.document, null, 2);
    block.appendChild(element("pre", doc));
    place.appendChild(block);
  }
  if (!place.firstChild) place.appendChild(element("p", "no destination takes this text"));
}

function debounced(work, millis) {
  let timer = null;
  return () => {
    clearTimeout(timer);
    timer = setTimeout(work, millis);
  };
}

function setUp() {
  byId("reload").addEventListener("click", () => confirmThen("Reload the settings file now?", reload));
  byId("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(tokenKey, byId("token").value);
    byId("token-form").hidden = true;
    say("");
    refresh();
  });
  const silenceForm = byId("silence-form");
  silenceForm.elements.createdBy.value = localStorage.getItem(makerKey) || "";
  silenceForm.addEventListener("submit", (event) => {
    event.preventDefault();
    act(() => addSilence(event.target));
  });
  silenceForm.addEventListener("input", debounced(showWouldHold, 300));
  byId("test-form").addEventListener("submit", (event) => {
    event.preventDefault();
    act(async () => showResults((await api("POST", "/api/test-send", formValues(event.target))).results));
  });
  byId("preview").addEventListener("click", () => act(preview));
  const filter = debounced(showAlerts, 300);
  for (const id of ["filter-text", "filter-group", "filter-label", "filter-outcome"]) byId(id).addEventListener("input", filter);
  refresh();
  setInterval(refresh, 5000);
}

document.addEventListener("DOMContentLoaded", setUp);
)PAGE";

// A red disc with a white exclamation mark, drawn in a box of 16 by 16 units: the radius of 7
// around the centre at 8 leaves a margin of one unit, the bar runs from y 3 to 10 and the dot from
// 11 to 13. The `xmlns` must stay, since a browser does not draw a standalone SVG without it; it
// is a name and is not fetched. As with the literals above, the text ends at the first closing
// parenthesis followed by the delimiter and a quote, so that sequence must not occur inside it.
constexpr std::string_view kIcon =
    R"PAGE(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><circle cx="8" cy="8" r="7" fill="#c0392b"/><rect x="7" y="3" width="2" height="7" fill="#fff"/><rect x="7" y="11" width="2" height="2" fill="#fff"/></svg>
)PAGE";

// Nothing but the page's own files may run or load, and no other site may
// frame it.
HttpAnswer asset(std::string_view type, std::string_view body) {
  // The views point at the program's constants; the answer gets strings of its own, so each
  // request copies the whole asset and whoever holds the answer may change or move it without
  // touching the constants. The status is fixed at 200, because a path that matches no asset is
  // turned away in `consolePageAnswer` before this runs.
  HttpAnswer answer{200, std::string(type), std::string(body)};
  // The assignment replaces the whole header list, so anything added to it must come after this
  // line. `default-src 'self'` also governs `fetch`, which is why the script can call "/api/" on
  // its own port but no other host, and it blocks inline handlers and style attributes, so the
  // script uses `addEventListener` and classes. It does not cover framing, hence the separate
  // `X-Frame-Options`. With `nosniff` a browser refuses a script or style sheet whose declared
  // type is wrong. `no-cache` lets a browser keep a copy but makes it ask before using it, so that
  // a new binary's page does not run with an old script.
  answer.headers = {{"Content-Security-Policy", "default-src 'self'"},
                    {"X-Frame-Options", "DENY"},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Cache-Control", "no-cache"}};
  return answer;
}

}  // namespace

// True means that `*answer` holds one of the page's assets; false leaves it untouched, so the
// caller can go on to its other answers. `answer` is written without a null test and must point at
// an object. Nothing here asks for the admin token: a browser that opens the page or loads its
// script cannot add an "Authorization" header by itself, and the form that takes the token is part
// of this very page. The assets are constants and hold no data of the relay; the script fetches
// that through the API, where the token counts.
bool consolePageAnswer(std::string_view method, std::string_view path, HttpAnswer* answer) {
  // Tested before the path, so a POST to "/" returns false just as an unknown path does, and the
  // refusal is left to the caller. The comparison is exact and minds upper and lower case. HEAD
  // gets the same answer as GET, body included; nothing here drops it.
  if (method != "GET" && method != "HEAD") return false;
  // Each path is compared whole: "/console.js" matches, while "/console.js?v=2", "/Console.js" and
  // "/index.html" end in the last branch. The three paths after "/" are the ones `kPage` links to,
  // so a rename must be made in both places. The types must fit the content, since `asset` forbids
  // browsers to guess. The charset is named for the texts because the script holds a character
  // outside ASCII, the ellipsis after a truncated alert; the SVG goes without it, as XML is read
  // as UTF-8 by default.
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
  // Reached only from the four branches that filled `*answer`. A new asset needs its own branch
  // before the last `else`, or its path returns false.
  return true;
}

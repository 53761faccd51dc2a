/*
 * Checks the way from a JSON alert notification to finished messages: parsing with exact error
 * texts, grouping by labels, the text shown to users, and the identity by which a repeated
 * notification is recognised. Two builders make a valid document, and most tests change single
 * members of it before handing the dumped text to the reader, so a failure points at that member.
 * The last tests cover what uses the results, the duplicate window and silences matched by label,
 * and pass in times and alerts directly instead of going through JSON.
 */
#include "core/source_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "delivery/silence_match.h"
#include "delivery/source_duplicates.h"

namespace {

using json = nlohmann::json;

// The process's time zone for one test.
class Zone {
 public:
  // Sets TZ for the whole process, so two threads must not use this at once. tzset() is needed
  // because localtime_r is not required to look at TZ again by itself.
  explicit Zone(const char* zone) {
    const char* was = std::getenv("TZ");
    had_ = was != nullptr;
    // Copied into a string, since the setenv() below may invalidate the pointer that getenv()
    // returned.
    if (had_) old_ = was;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the former value, or removes the variable if there was none; an empty TZ would mean
  // something else than an unset one. Nested objects undo each other in reverse order.
  ~Zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The times are fixed in UTC so that expected texts can be worked out: 02:00 UTC is 10:00 in
// Shanghai. A firing alert has no end yet and carries the year 1 value instead, which must not
// reach the text.
json alert(const char* status, json labels, json annotations = json::object()) {
  return json{{"status", status},
              {"labels", std::move(labels)},
              {"annotations", std::move(annotations)},
              {"startsAt", "2026-12-18T02:00:00.123456789Z"},
              {"endsAt", std::string(status) == "firing" ? "0001-01-01T00:00:00Z" : "2026-12-18T02:05:00Z"},
              {"generatorURL", "http://prom:9090/graph?g0.expr=up"},
              {"fingerprint", "c0ffee"}};
}

// An Alertmanager notification of `alerts` in the group alertname=HighCPU.
json notification(json alerts) {
  return json{{"version", "4"},
              {"groupKey", "{}:{alertname=\"HighCPU\"}"},
              {"truncatedAlerts", 0},
              {"status", "firing"},
              {"receiver", "relay"},
              {"groupLabels", {{"alertname", "HighCPU"}}},
              {"commonLabels", {{"alertname", "HighCPU"}, {"severity", "critical"}}},
              {"commonAnnotations", json::object()},
              {"externalURL", "http://am:9093"},
              {"alerts", std::move(alerts)}};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the caller still gets a notification and goes on.
SourceNotification parsed(const json& doc) {
  SourceNotification n;
  std::string err;
  EXPECT_TRUE(parseSourceNotification(doc.dump(), &n, &err)) << err;
  return n;
}

TEST(SourceReader, ReadsBothVersionsAndIgnoresWhatItDoesNotKnow) {
  json am = notification(json::array({alert("firing", {{"alertname", "HighCPU"}, {"instance", "db1"}})}));
  am["notification_reason"] = "new";
  am["routeLabels"] = {{"team", "db"}};
  // Copied after the unknown members were added, so the second document holds those as well as its
  // own.
  json grafana = am;
  grafana["version"] = "1";
  grafana["orgId"] = 1;
  grafana["state"] = "alerting";
  grafana["title"] = "[FIRING:1]";
  grafana["alerts"][0]["values"] = {{"B", 97.5}};
  grafana["alerts"][0]["valueString"] = "[ var='B' value=97.5 ]";
  grafana["alerts"][0]["dashboardURL"] = "http://grafana/d/1";
  grafana["alerts"][0]["imageURL"] = nullptr;
  for (const json& doc : {am, grafana}) {
    SourceNotification n = parsed(doc);
    ASSERT_EQ(n.alerts.size(), 1u);
    EXPECT_EQ(n.groupKey, "{}:{alertname=\"HighCPU\"}");
    EXPECT_EQ(n.alerts[0].labels, (LabelList{{"alertname", "HighCPU"}, {"instance", "db1"}}));
  }
  EXPECT_EQ(parsed(grafana).alerts[0].dashboardURL, "http://grafana/d/1");
  // Only "alerts" is required.
  EXPECT_EQ(parsed(json{{"alerts", json::array()}}).alerts.size(), 0u);
}

TEST(SourceReader, RefusesWhatIsNoNotificationNamingTheMember) {
  // Valid as it stands, so each case below fails through the single member it changes and the
  // reason must name exactly that one.
  const json good = notification(json::array({alert("firing", {{"alertname", "A"}})}));
  struct Case {
    const char* what;
    std::string body;
    const char* reason;
  };
  // Works on a copy. The pointer replaces a member that exists and creates one that doesn't:
  // "/alerts/0/labels/n" adds a label n to the first alert.
  auto with = [&](const char* pointer, json value) {
    json doc = good;
    doc[json::json_pointer(pointer)] = std::move(value);
    return doc.dump();
  };
  auto without = [&](const char* member) {
    json doc = good;
    doc["alerts"][0].erase(member);
    return doc.dump();
  };
  // Reasons give the path with the index, as in "alerts[0].labels". A null list is reported like a
  // missing one, and a negative count like one that is no number. Missing labels have their own
  // text, while a missing status shares the one for a wrong status.
  const Case cases[] = {
      {"not JSON", "{\"alerts\": [", "body: not a JSON object"},
      {"an array", "[]", "body: not a JSON object"},
      {"no alerts", with("/alerts", nullptr), "alerts: missing or not an array"},
      {"alerts an object", with("/alerts", json::object()), "alerts: missing or not an array"},
      {"an alert no object", with("/alerts/0", "x"), "alerts[0]: not an object"},
      {"labels not an object", with("/alerts/0/labels", json::array()),
       "alerts[0].labels: not an object of strings"},
      {"a label not a string", with("/alerts/0/labels/n", 1), "alerts[0].labels: not an object of strings"},
      {"no labels", without("labels"), "alerts[0].labels: missing"},
      {"annotation not a string", with("/alerts/0/annotations/summary", true),
       "alerts[0].annotations: not an object of strings"},
      {"alert status other", with("/alerts/0/status", "pending"),
       "alerts[0].status: neither \"firing\" nor \"resolved\""},
      {"no alert status", without("status"), "alerts[0].status: neither \"firing\" nor \"resolved\""},
      {"status other", with("/status", "ok"), "status: neither \"firing\" nor \"resolved\""},
      {"startsAt a number", with("/alerts/0/startsAt", 5), "alerts[0].startsAt: not a string"},
      {"groupKey a number", with("/groupKey", 5), "groupKey: not a string"},
      {"groupLabels a string", with("/groupLabels", "x"), "groupLabels: not an object of strings"},
      {"commonLabels value a list", with("/commonLabels/x", json::array()),
       "commonLabels: not an object of strings"},
      {"truncatedAlerts a string", with("/truncatedAlerts", "3"), "truncatedAlerts: not a whole number"},
      {"truncatedAlerts below 0", with("/truncatedAlerts", -1), "truncatedAlerts: not a whole number"},
  };
  for (const Case& c : cases) {
    SourceNotification n;
    std::string err;
    EXPECT_FALSE(parseSourceNotification(c.body, &n, &err)) << c.what;
    EXPECT_EQ(err, c.reason) << c.what;
  }
}

TEST(SourceReader, GroupsByGroupsAndLevelInTheOrderTheyAppear) {
  const json doc = notification(json::array({
      alert("firing", {{"alertname", "A"}, {"team", "db"}, {"severity", "critical"}}),
      alert("firing", {{"alertname", "B"}, {"team", "web"}, {"severity", "critical"}}),
      alert("resolved", {{"alertname", "C"}, {"team", "db"}, {"severity", "critical"}}),
      alert("firing", {{"alertname", "D"}, {"team", "db"}, {"severity", "warning"}}),
      alert("firing", {{"alertname", "E"}}),
  }));
  const SourceNotification n = parsed(doc);
  struct Case {
    const char* what;
    SourceOptions options;
    std::vector<std::string> messages;  // "groups|level|alertnames"
  };
  auto options = [](std::string path, std::string groupsLabel, std::string levelLabel) {
    SourceOptions o;
    o.pathGroups = std::move(path);
    o.groupsLabel = std::move(groupsLabel);
    o.levelLabel = std::move(levelLabel);
    return o;
  };
  // In the first case A and C share team and severity and form one message although C is resolved;
  // D differs in level, and E has neither label, so both its parts are empty. With a path, the
  // team no longer matters and B joins A and C. Messages come in the order in which their first
  // alert appears.
  const Case cases[] = {
      {"groups by label, level by severity",
       options("", "team", "severity"),
       {"db|critical|AC", "web|critical|B", "db|warning|D", "||E"}},
      {"the path names every alert's groups",
       options("ops", "team", "severity"),
       {"ops|critical|ABC", "ops|warning|D", "ops||E"}},
      {"no groups label: no groups", options("", "", "severity"), {"|critical|ABC", "|warning|D", "||E"}},
      {"a level label none carries: one message", options("", "", "priority"), {"||ABCDE"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const SourceGroup& g : groupSourceAlerts(n, c.options)) {
      std::string names;
      for (const auto* list : {&g.message.firing, &g.message.resolved})
        for (const SourceAlert& a : *list) names += a.labels.front().second;
      // Firing and resolved alerts sit in separate lists, so the names are sorted to compare which
      // alerts a message holds and not their order.
      std::sort(names.begin(), names.end());
      got.push_back(g.groups + "|" + g.level + "|" + names);
    }
    EXPECT_EQ(got, c.messages) << c.what;
  }
}

// Expects exactly one message, so its documents must hold alerts of one group and level. If there
// is none, the result is empty and no element is touched.
std::string textOf(const json& doc) {
  std::vector<ResDataSlice> messages;
  SourceNotificationInfo info;
  std::string err;
  EXPECT_TRUE(readSourceNotification(doc.dump(), SourceOptions{}, &messages, &info, &err)) << err;
  EXPECT_EQ(messages.size(), 1u);
  return messages.empty() ? "" : messages[0].content;
}

TEST(SourceReader, TextShowsFiringAndResolvedApartInLocalTime) {
  Zone zone("Asia/Shanghai");
  const json firing =
      alert("firing", {{"alertname", "HighCPU"}, {"instance", "db1"}, {"severity", "critical"}},
            {{"summary", "CPU above 90%"}});
  const json resolved =
      alert("resolved", {{"alertname", "HighCPU"}, {"instance", "db2"}, {"severity", "critical"}},
            {{"description", "CPU was high"}});
  // Without annotations the alert's line begins with its alertname instead. The severity is not
  // listed among the labels, but x is.
  const json bare = alert("firing", {{"alertname", "HighCPU"}, {"severity", "critical"}, {"x", "1"}});
  struct Case {
    const char* what;
    json doc;
    std::string text;
  };
  json truncated = notification(json::array({firing}));
  truncated["truncatedAlerts"] = 3;
  json noGeneratorNoTimes = notification(json::array({bare}));
  noGeneratorNoTimes["alerts"][0].erase("generatorURL");
  // Text that is no time is accepted by the parser, which asks for a string; the "since" part is
  // then left out.
  noGeneratorNoTimes["alerts"][0]["startsAt"] = "soon";
  json offsetTime = notification(json::array({bare}));
  // The same instant as 02:00 UTC, written with an offset, so it has to show the same local time
  // as the other alerts.
  offsetTime["alerts"][0]["startsAt"] = "2026-12-18T10:00:00+08:00";
  // Firing alerts come first even where the resolved one leads the list, and the name stands in
  // the first heading only. Alerts that differ in nothing are both shown and counted. The
  // truncated count adds a last line and does not change the number in the heading.
  const Case cases[] = {
      {"firing only", notification(json::array({firing})),
       "[FIRING:1] HighCPU\n"
       "- CPU above 90% instance=db1 since 2026-12-18 10:00:00\n"
       "  http://prom:9090/graph?g0.expr=up"},
      {"resolved only", notification(json::array({resolved})),
       "[RESOLVED:1] HighCPU\n"
       "- CPU was high instance=db2 ended 2026-12-18 10:05:00\n"
       "  http://prom:9090/graph?g0.expr=up"},
      {"mixed", notification(json::array({resolved, firing, firing})),
       "[FIRING:2] HighCPU\n"
       "- CPU above 90% instance=db1 since 2026-12-18 10:00:00\n"
       "  http://prom:9090/graph?g0.expr=up\n"
       "- CPU above 90% instance=db1 since 2026-12-18 10:00:00\n"
       "  http://prom:9090/graph?g0.expr=up\n"
       "[RESOLVED:1]\n"
       "- CPU was high instance=db2 ended 2026-12-18 10:05:00\n"
       "  http://prom:9090/graph?g0.expr=up"},
      {"truncated", truncated,
       "[FIRING:1] HighCPU\n"
       "- CPU above 90% instance=db1 since 2026-12-18 10:00:00\n"
       "  http://prom:9090/graph?g0.expr=up\n"
       "and 3 more"},
      {"no annotations, no link, a time that is none", noGeneratorNoTimes,
       "[FIRING:1] HighCPU\n- HighCPU x=1"},
      {"an offset time", offsetTime,
       "[FIRING:1] HighCPU\n- HighCPU x=1 since 2026-12-18 10:00:00\n  http://prom:9090/graph?g0.expr=up"},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(c.doc), c.text) << c.what;
  // The firing alert's zero end time is never shown, and the zone is the
  // process's.
  Zone utc("UTC");
  const std::string text = textOf(notification(json::array({firing})));
  EXPECT_NE(text.find("since 2026-12-18 02:00:00"), std::string::npos) << text;
  EXPECT_EQ(text.find("0001"), std::string::npos) << text;
}

TEST(SourceReader, MessagesCarryTheirSourceGroupsAndLevel) {
  json doc = notification(json::array({alert("resolved", {{"alertname", "A"}, {"severity", "critical"}})}));
  SourceOptions options;
  options.source = "grafana";
  options.pathGroups = "db";
  std::vector<ResDataSlice> messages;
  SourceNotificationInfo info;
  std::string err;
  ASSERT_TRUE(readSourceNotification(doc.dump(), options, &messages, &info, &err)) << err;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].groups, "db");
  EXPECT_EQ(messages[0].warnLevel, "critical");
  EXPECT_TRUE(messages[0].toUser.empty());
  ASSERT_TRUE(messages[0].source);
  EXPECT_EQ(messages[0].source->source, "grafana");
  // The document's own status says "firing", so this value follows from the alerts in the message
  // and is not copied from the top level.
  EXPECT_EQ(messages[0].source->status, "resolved");
  EXPECT_EQ(info.resolved, 1u);
  EXPECT_EQ(info.firing, 0u);
}

TEST(SourceReader, IdentityIgnoresOrderAndOtherMembersButNotStatusOrTimes) {
  const json a = alert("firing", {{"alertname", "A"}});
  json b = alert("firing", {{"alertname", "B"}});
  // Gives the second alert a fingerprint of its own, since alert() sets the same one for all.
  b["fingerprint"] = "beef";
  const std::string base = notificationIdentity(parsed(notification(json::array({a, b}))));
  // Changes the order, the receiver and the external URL at once; none of them may count. The
  // three documents after it each change one thing that must.
  json reordered = notification(json::array({b, a}));
  reordered["receiver"] = "other";
  reordered["externalURL"] = "http://am2:9093";
  EXPECT_EQ(notificationIdentity(parsed(reordered)), base);
  json resolved = notification(json::array({a, b}));
  resolved["alerts"][1]["status"] = "resolved";
  EXPECT_NE(notificationIdentity(parsed(resolved)), base);
  json restarted = notification(json::array({a, b}));
  restarted["alerts"][0]["startsAt"] = "2026-12-18T03:00:00Z";
  EXPECT_NE(notificationIdentity(parsed(restarted)), base);
  json otherGroup = notification(json::array({a, b}));
  otherGroup["groupKey"] = "{}:{alertname=\"B\"}";
  EXPECT_NE(notificationIdentity(parsed(otherGroup)), base);
}

// A name starts with a letter or an underscore, and digits may follow. Letters outside ASCII are
// refused, as are dashes, dots and the empty name.
TEST(SourceReader, LabelNames) {
  for (const char* good : {"severity", "_x", "team_2", "A"}) EXPECT_TRUE(validLabelName(good)) << good;
  for (const char* bad : {"", "2x", "a-b", "a.b", "é"}) EXPECT_FALSE(validLabelName(bad)) << bad;
}

TEST(SourceDuplicates, TakenOnceWithinTheWindow) {
  TakenNotifications taken;
  int64_t at = 0;
  EXPECT_FALSE(taken.seen("a", 1000, &at));
  // The last millisecond of the window still counts as a duplicate, and `at` then receives the
  // time at which the notification was first taken.
  EXPECT_TRUE(taken.seen("a", 1000 + kDuplicateWindowMs - 1, &at));
  EXPECT_EQ(at, 1000);
  EXPECT_FALSE(taken.seen("b", 2000, &at));
  // Once the window has passed, the same notification is taken again.
  EXPECT_FALSE(taken.seen("a", 1000 + kDuplicateWindowMs, &at));
  // The window now runs from the second taking. The duplicate seen in between had not moved it, or
  // the call before this one would have returned true.
  EXPECT_TRUE(taken.seen("a", 1000 + kDuplicateWindowMs + 1, &at));
  EXPECT_EQ(at, 1000 + kDuplicateWindowMs);
  // What has ended is forgotten.
  EXPECT_FALSE(taken.seen("c", 2000 + 3 * kDuplicateWindowMs, &at));
  // By this time the windows of a and b are both over, so c is the one entry left.
  EXPECT_EQ(taken.size(), 1u);
}

TEST(SilenceMatch, LabelsHoldSourceAlertsThatCarryThemAll) {
  auto sliceOf = [](LabelList labels) {
    SourceMessage m;
    SourceAlert a;
    a.status = "firing";
    a.labels = std::move(labels);
    m.firing.push_back(a);
    ResDataSlice slice;
    slice.content = "x";
    slice.groups = "db";
    slice.source = std::make_shared<const SourceMessage>(m);
    return slice;
  };
  Silence s;
  // Each label of the silence must be on the alert with the same value. Further labels, such as
  // the alertname, don't matter, but one that is missing or different is enough to let the alert
  // through.
  s.labels = {{"instance", "db1"}, {"severity", "critical"}};
  EXPECT_TRUE(
      silenceMatches(s, sliceOf({{"alertname", "A"}, {"instance", "db1"}, {"severity", "critical"}})));
  EXPECT_FALSE(silenceMatches(s, sliceOf({{"instance", "db1"}, {"severity", "warning"}})));
  EXPECT_FALSE(silenceMatches(s, sliceOf({{"instance", "db1"}})));
  // This message has no source alert behind it. The same words in its text don't help, because
  // labels are compared with the alert's labels and not searched for in the content.
  ResDataSlice intake;
  intake.content = "instance=db1 severity=critical";
  EXPECT_FALSE(silenceMatches(s, intake));
  // With another matcher, both must match.
  s.groups = "web";
  // The labels fit, but the message belongs to the group "db".
  EXPECT_FALSE(silenceMatches(s, sliceOf({{"instance", "db1"}, {"severity", "critical"}})));
  EXPECT_TRUE(setsAnyMatcher(Silence{.labels = {{"a", "b"}}}));
}

}  // namespace

// A source's message kept with its delivery: a retry renders the document
// of the first attempt, and records written before it existed still read.
#include <gtest/gtest.h>

#include <memory>

#include "delivery/spool_file.h"

namespace {

// Fills the fields that the round trip compares, with quotes, braces and multi-byte text among
// them so that escaping is exercised. The record holds the message through a shared pointer, so
// copying the record does not copy the message.
SpoolRecord withSource() {
  auto m = std::make_shared<SourceMessage>();
  m->source = "grafana";
  m->status = "firing";
  m->groupKey = "{}:{alertname=\"HighCPU\"}";
  m->groupLabels = {{"alertname", "HighCPU"}};
  m->commonLabels = {{"alertname", "HighCPU"}, {"team", "磁盘"}};
  SourceAlert a;
  a.status = "firing";
  a.labels = {{"alertname", "HighCPU"}, {"instance", "db1"}};
  a.annotations = {{"summary", "CPU \"high\""}};
  // Nine fractional digits here and the year 1 below would be easily lost or changed if the times
  // were parsed and formatted again; the test expects the same text back.
  a.startsAt = "2026-12-18T02:00:00.123456789Z";
  a.endsAt = "0001-01-01T00:00:00Z";
  a.generatorURL = "http://grafana/alerting";
  a.fingerprint = "abc123";
  a.dashboardURL = "http://grafana/d/1";
  a.panelURL = "http://grafana/d/1?viewPanel=2";
  a.silenceURL = "http://grafana/silence";
  a.valueString = "[ var='A' value=97 ]";
  // push_back copies the alert, so the changes to a below affect only the resolved one.
  m->firing.push_back(a);
  a.status = "resolved";
  a.endsAt = "2026-12-18T03:00:00Z";
  m->resolved.push_back(a);
  m->truncated = 3;
  m->externalURL = "http://grafana";
  SpoolRecord r;
  r.channel = "feishu";
  r.content = "plain text";
  r.firstAttempt = 1765000000123;
  r.source = m;
  return r;
}

void expectSameAlerts(const std::vector<SourceAlert>& a, const std::vector<SourceAlert>& b) {
  // Guards the indexing of b in the loop. A failed ASSERT leaves only this helper, so the calling
  // test goes on with its next check.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].status, b[i].status);
    EXPECT_EQ(a[i].labels, b[i].labels);
    EXPECT_EQ(a[i].annotations, b[i].annotations);
    EXPECT_EQ(a[i].startsAt, b[i].startsAt);
    EXPECT_EQ(a[i].endsAt, b[i].endsAt);
    EXPECT_EQ(a[i].generatorURL, b[i].generatorURL);
    EXPECT_EQ(a[i].fingerprint, b[i].fingerprint);
    EXPECT_EQ(a[i].dashboardURL, b[i].dashboardURL);
    EXPECT_EQ(a[i].panelURL, b[i].panelURL);
    EXPECT_EQ(a[i].silenceURL, b[i].silenceURL);
    EXPECT_EQ(a[i].valueString, b[i].valueString);
  }
}

TEST(SpoolSource, SourceMessageSurvivesTheRoundTrip) {
  const SpoolRecord r = withSource();
  std::string text, err;
  ASSERT_TRUE(encodeSpoolRecord(r, &text, &err)) << err;
  SpoolRecord back;
  ASSERT_TRUE(decodeSpoolRecord(text, &back, &err)) << err;
  // The pointer is dereferenced on the next line, so a missing source has to end the test here.
  ASSERT_TRUE(back.source);
  const SourceMessage& m = *back.source;
  EXPECT_EQ(m.source, "grafana");
  EXPECT_EQ(m.status, "firing");
  EXPECT_EQ(m.groupKey, r.source->groupKey);
  EXPECT_EQ(m.groupLabels, r.source->groupLabels);
  EXPECT_EQ(m.commonLabels, r.source->commonLabels);
  expectSameAlerts(m.firing, r.source->firing);
  expectSameAlerts(m.resolved, r.source->resolved);
  EXPECT_EQ(m.truncated, 3);
  EXPECT_EQ(m.externalURL, "http://grafana");
}

TEST(SpoolSource, RecordsWithoutASourceReadAndBadOnesAreRefused) {
  SpoolRecord plain = withSource();
  plain.source.reset();
  std::string text, err;
  ASSERT_TRUE(encodeSpoolRecord(plain, &text, &err));
  // The search has no quotes around the word, so it would match anywhere in the text; it works
  // because neither the channel nor the content contains it.
  EXPECT_EQ(text.find("source"), std::string::npos) << "stored only when set";
  SpoolRecord back;
  ASSERT_TRUE(decodeSpoolRecord(text, &back, &err)) << err;
  EXPECT_FALSE(back.source);

  // Drops the closing brace; each bad ending then adds a comma, a source member and the brace
  // again, so the source is the only thing wrong with the record.
  const std::string base = text.substr(0, text.size() - 1);
  // The endings give source as a number, as a string holding an array, and as a string holding an
  // object with a single member.
  for (const std::string& bad : {std::string(",\"source\":1}"), std::string(",\"source\":\"[]\"}"),
                                 std::string(",\"source\":\"{\\\"source\\\":\\\"x\\\"}\"}")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeSpoolRecord(base + bad, &back, &err));
  }
}

}  // namespace

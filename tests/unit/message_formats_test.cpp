/*
 * Builds alerts and settings in memory, has each chat channel's document made from them and
 * compares the result, mostly as parsed JSON so that the order of keys does not matter. An alert
 * is either plain content or carries a structured source message, and the settings choose between
 * the text and the rich format and may name a template. The later tests go one layer down, to the
 * title and body that the documents are made of, the colour of a level, and the parsing and
 * reading of template files. Times are rendered in the zone of the process, so expected times are
 * either computed by the same function or checked after TZ is set.
 */
#include "channels/message_formats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "channels/chat_channels.h"
#include "channels/level_colours.h"
#include "channels/message_template.h"
#include "channels/message_text.h"
#include "core/source_message.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// Sets content and level only; a test adds a receiver, groups or a source message where it needs
// one. The default level is critical, so rows that name no level come out red.
ResDataSlice alertOf(std::string content, std::string level = "critical") {
  ResDataSlice a;
  a.content = std::move(content);
  a.warnLevel = std::move(level);
  return a;
}

// Makes a message with one alert, put in the firing or the resolved list to match the status on
// both the alert and the message. A firing alert gets a date in the year 1 as its end, which
// stands for no end yet, and the templates must show nothing for it.
std::shared_ptr<const SourceMessage> sourceMessage(bool resolved) {
  SourceAlert alert;
  alert.status = resolved ? "resolved" : "firing";
  alert.labels = {{"alertname", "HighCPU"}, {"instance", "db1"}};
  alert.annotations = {{"summary", "CPU above 90%"}};
  alert.startsAt = "2026-12-18T02:00:00Z";
  alert.endsAt = resolved ? "2026-12-18T03:00:00Z" : "0001-01-01T00:00:00Z";
  alert.generatorURL = "http://prom/graph";
  // The result points to a const message, so a test that wants a variant has to copy it first.
  auto m = std::make_shared<SourceMessage>();
  m->source = "alertmanager";
  m->status = resolved ? "resolved" : "firing";
  m->groupLabels = {{"alertname", "HighCPU"}};
  m->commonLabels = {{"alertname", "HighCPU"}};
  (resolved ? m->resolved : m->firing).push_back(alert);
  m->externalURL = "http://am:9093";
  return m;
}

// The appID is text here but becomes the number agentid in the application's document, and userID
// becomes its touser when the alert names no receiver.
Settings richSettings() {
  Settings s;
  s.ddFormat = s.fsFormat = s.qywxFormat = s.appFormat = s.mailFormat = "rich";
  s.appID = "1000002";
  s.userID = "ops";
  return s;
}

// Every rich chat document for one alert, with and without mentions.
TEST(MessageFormats, RichDocumentPerKind) {
  struct Case {
    const char* what;
    std::string channel;
    // Runs on fresh settings for its row, so a change cannot carry over into the next one.
    std::function<void(Settings&)> tweak;
    ResDataSlice alert;
    json expected;
  };
  const auto none = [](Settings&) {};
  // The first line of the content becomes the title and the rest the body; a text of one line
  // serves as both, so the card is not left without a body. For DingTalk, an empty number list
  // mentions everyone, while "13800000000, 13900000000" is split at the comma, loses its blank,
  // and appears both under at and at the end of the text. A WeCom robot with mobile numbers falls
  // back to a text message in spite of the rich format. Its markdown has a coloured level line
  // that the WeCom application's markdown lacks.
  const Case cases[] = {
      {"dingtalk markdown, everyone mentioned as today",
       "dingtalk",
       none,
       alertOf("Disk full\nhost db1"),
       {{"msgtype", "markdown"},
        {"markdown", {{"title", "Disk full"}, {"text", "### Disk full\n\nhost db1"}}},
        {"at", {{"isAtAll", true}}}}},
      {"dingtalk markdown, numbers in at and in the text",
       "dingtalk",
       [](Settings& s) { s.ddAtMobiles = "13800000000, 13900000000"; },
       alertOf("Disk full\nhost db1"),
       {{"msgtype", "markdown"},
        {"markdown",
         {{"title", "Disk full"}, {"text", "### Disk full\n\nhost db1\n\n@13800000000 @13900000000"}}},
        {"at", {{"atMobiles", {"13800000000", "13900000000"}}, {"isAtAll", false}}}}},
      {"dingtalk markdown, nobody at a level without mentions",
       "dingtalk",
       [](Settings& s) {
         // The alert of this row is info, outside the levels that mention. The number is then left
         // out of the text and of at, and isAtAll is false: the row must not fall back to
         // mentioning everyone.
         s.ddAtMobiles = "13800000000";
         s.mentionLevels = "critical";
       },
       alertOf("Disk full\nhost db1", "info"),
       {{"msgtype", "markdown"},
        {"markdown", {{"title", "Disk full"}, {"text", "### Disk full\n\nhost db1"}}},
        {"at", {{"isAtAll", false}}}}},
      {"feishu card, red for critical, mentions",
       "feishu",
       [](Settings& s) { s.fsAtUserIds = "ou_1,all"; },
       alertOf("Disk full\nhost \"db1\""),
       {{"msg_type", "interactive"},
        {"card",
         {{"header", {{"title", {{"tag", "plain_text"}, {"content", "Disk full"}}}, {"template", "red"}}},
          {"elements",
           {{{"tag", "markdown"}, {"content", "host \"db1\"\n<at id=ou_1></at> <at id=all></at>"}}}}}}}},
      {"feishu card of one line, grey for an unknown level",
       "feishu",
       none,
       alertOf("just this", "7"),
       {{"msg_type", "interactive"},
        {"card",
         {{"header", {{"title", {{"tag", "plain_text"}, {"content", "just this"}}}, {"template", "grey"}}},
          {"elements", {{{"tag", "markdown"}, {"content", "just this"}}}}}}}},
      {"wecom robot markdown with the level's colour",
       "wecom_robot",
       none,
       alertOf("Disk full\nhost db1"),
       {{"msgtype", "markdown"},
        {"markdown", {{"content", "### Disk full\n<font color=\"warning\">critical</font>\nhost db1"}}}}},
      {"wecom robot: mobile numbers go as today's text",
       "wecom_robot",
       [](Settings& s) { s.qywxMentionedMobiles = "13800000000"; },
       alertOf("Disk full\nhost db1"),
       {{"msgtype", "text"},
        {"text", {{"content", "Disk full\nhost db1"}, {"mentioned_mobile_list", {"13800000000"}}}}}},
      {"wecom application markdown",
       "wecom_app",
       none,
       alertOf("Disk full\nhost db1", "warning"),
       {{"touser", "ops"},
        {"msgtype", "markdown"},
        {"agentid", 1000002},
        {"markdown", {{"content", "### Disk full\nhost db1"}}},
        {"safe", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = richSettings();
    c.tweak(s);
    const std::string document = messageDocument(c.channel, s, c.alert);
    // With exceptions switched off a broken document comes back as discarded, and the check below
    // can print it.
    const json parsed = json::parse(document, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << document;
    EXPECT_EQ(parsed, c.expected) << document;
  }
}

// Absent or "text", each kind sends today's document byte for byte.
TEST(MessageFormats, TextFormatIsTodaysDocument) {
  for (const char* value : {"", "text"}) {
    Settings s;
    s.ddFormat = s.fsFormat = s.qywxFormat = s.appFormat = value;
    s.appID = "7";
    s.ddAtMobiles = "138";
    // The content holds a backslash followed by the letter n, not a line break, and real quotes
    // beside it, so the comparison covers both kinds of escaping.
    const ResDataSlice a = alertOf("line one\\nline \"two\"", "2");
    // The expected documents come from the text builders themselves, so this shows that
    // messageDocument passes content, level and receiver on unchanged; what the builders write is
    // not checked here.
    EXPECT_EQ(messageDocument("dingtalk", s, a), dingtalkTextDocument(s, a.content, a.warnLevel));
    EXPECT_EQ(messageDocument("feishu", s, a), feishuPostDocument(s, a.content, a.warnLevel));
    EXPECT_EQ(messageDocument("wecom_robot", s, a), wecomRobotTextDocument(s, a.content, a.warnLevel));
    EXPECT_EQ(messageDocument("wecom_app", s, a), wecomAppTextDocument(s, a.content, a.toUser));
  }
}

// A resolved source message is green; the card's header and the robot's
// colour follow.
TEST(MessageFormats, ResolvedSourceMessageIsGreen) {
  Settings s = richSettings();
  // The level alone would give red and the content would give the title "ignored". Both must yield
  // to the source message: its resolved status sets the colour, and its count and alert name make
  // the title.
  ResDataSlice a = alertOf("ignored", "critical");
  a.source = sourceMessage(true);
  const json card = json::parse(messageDocument("feishu", s, a));
  EXPECT_EQ(card["card"]["header"]["template"], "green");
  EXPECT_EQ(card["card"]["header"]["title"]["content"], "[RESOLVED:1] HighCPU");
  const json robot = json::parse(messageDocument("wecom_robot", s, a));
  EXPECT_NE(robot["markdown"]["content"].get<std::string>().find("<font color=\"info\">resolved</font>"),
            std::string::npos);
}

// A body far over each limit is cut on a character boundary, the document
// stays valid JSON within the limit, its mentions and closing kept, and
// the cut is logged as today's cuts are.
TEST(MessageFormats, RichDocumentsKeepTheLimits) {
  // Each added line is 8 bytes with a three-byte character, a quote and a backslash, so a cut at
  // the wrong byte would split a character or an escape. The text ends up at 11 bytes of title and
  // 4999 such lines, 40003 bytes, about twice the largest limit before any escaping.
  std::string big = "Title line\n";
  while (big.size() < 40000) big += "一a\"\\x\n";
  struct Case {
    std::string channel;
    size_t limit;
    bool wholeDocument;  // the limit holds for the whole body, else for the markdown content
    std::string mention;
  };
  const Case cases[] = {{"dingtalk", 20000, true, "@13800000000"},
                        {"feishu", 20000, true, "<at id=ou_1></at>"},
                        {"wecom_robot", 4096, false, ""},
                        {"wecom_app", 2048, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    // Starts before the document is made and anew for each channel, so the single line expected at
    // the end belongs to this cut.
    CapturedLog log;
    Settings s = richSettings();
    s.ddAtMobiles = "13800000000";
    s.fsAtUserIds = "ou_1";
    s.fsSecret = "sec";
    const std::string document = messageDocument(c.channel, s, alertOf(big));
    const json parsed = json::parse(document, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    std::string text;
    if (c.channel == "dingtalk") text = parsed["markdown"]["text"];
    if (c.channel == "feishu") text = parsed["card"]["elements"][0]["content"];
    if (c.channel == "wecom_robot" || c.channel == "wecom_app") text = parsed["markdown"]["content"];
    if (c.wholeDocument) {
      // The Feishu signature counts towards the limit beside the document, which is why a secret
      // is set above: the cut has to leave room for it.
      EXPECT_LE(document.size() + (c.channel == "feishu" ? feishuSignatureSize(s) : 0), c.limit);
    } else {
      // The dump is the text as it stands in the document, escapes included, with a quote at each
      // end; taking off 2 leaves the escaped size, which is what the limit holds for.
      EXPECT_LE(json(text).dump().size() - 2, c.limit);
    }
    // A lower bound is needed as well, since a document cut down to almost nothing would meet
    // every limit.
    EXPECT_GT(document.size(), c.limit / 2) << "the cut keeps as much as fits";
    // The body is what is cut: the alert text less its title line.
    const size_t bodyBytes = big.size() - std::string("Title line\n").size();
    // The note gives the size of the body before the cut: 40003 less the 11 bytes of the title
    // line is 39992.
    EXPECT_NE(text.find("(truncated, " + std::to_string(bodyBytes) + " bytes in all)"), std::string::npos);
    if (!c.mention.empty()) {
      // The mention comes last, after the truncation note, so cutting the body cannot cost anyone
      // their mention.
      EXPECT_EQ(text.substr(text.size() - c.mention.size()), c.mention);
    }
    EXPECT_EQ(log.linesWith(c.channel + ": alert text cut to the platform's size limit").size(), 1u);
  }
}

TEST(MessageFormats, FormatProblemsNameTheKey) {
  Settings s;
  s.ddFormat = "rich";
  s.fsFormat = "fancy";
  // A named destination's setting is the plain key, a dot and the name, and it is checked against
  // the same two formats. Its problem is listed before that of the plain key, and the valid
  // ddFormat adds none.
  s.named["qywxFormat.ops"] = "markdown";
  const std::vector<std::string> problems = formatProblems(s);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "qywxFormat.ops \"markdown\" is not a format: text or rich");
  EXPECT_EQ(problems[1], "fsFormat \"fancy\" is not a format: text or rich");
}

TEST(LevelColours, DefaultsSettingAndRobotColours) {
  struct Case {
    std::string setting, level;
    bool resolved;
    std::string colour, robot;
  };
  // Levels match without regard to case, and 1, 2 and 3 take the colours of critical, warning and
  // info; an unknown or empty level is grey. A resolved alert is green whatever its level. The
  // setting replaces only the levels it names, so "critical:carmine" leaves warning orange, and it
  // can add new ones such as 4.
  const Case cases[] = {
      {"", "critical", false, "red", "warning"},
      {"", "ERROR", false, "red", "warning"},
      {"", "1", false, "red", "warning"},
      {"", "warning", false, "orange", "comment"},
      {"", "2", false, "orange", "comment"},
      {"", "info", false, "blue", "comment"},
      {"", "3", false, "blue", "comment"},
      {"", "debug", false, "grey", "comment"},
      {"", "", false, "grey", "comment"},
      {"", "critical", true, "green", "info"},
      {"critical:carmine,4:yellow", "critical", false, "carmine", "warning"},
      {"critical:carmine,4:yellow", "4", false, "yellow", "comment"},
      {"critical:carmine", "warning", false, "orange", "comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " / " + c.level);
    Settings s;
    s.levelColours = c.setting;
    EXPECT_EQ(levelColour(s, c.level, c.resolved), c.colour);
    // The robot's colour is derived from the card's colour, not from the level: red and carmine
    // become warning, green becomes info, and the other colours in the table become comment.
    EXPECT_EQ(wecomRobotColour(levelColour(s, c.level, c.resolved)), c.robot);
  }
}

TEST(LevelColours, UnknownColourAndMalformedEntryAreProblems) {
  EXPECT_TRUE(levelColourProblems("critical:red,warning:orange,info:blue").empty());
  const std::vector<std::string> problems = levelColourProblems("critical:pink,warning");
  ASSERT_EQ(problems.size(), 2u);
  // The malformed entry is reported first although it stands second in the setting, so the order
  // of the problems is not that of the entries.
  EXPECT_EQ(problems[0], "levelColours: \"warning\" is not LEVEL:COLOUR");
  EXPECT_NE(problems[1].find("\"pink\" for critical is not a colour the Feishu card knows"),
            std::string::npos);
}

// Puts the text into the map under the name in messageTemplate, the state that
// readMessageTemplates leaves behind, so rendering needs no file.
Settings withTemplate(const std::string& text) {
  Settings s = richSettings();
  s.messageTemplate = "t.mustache";
  s.messageTemplates["t.mustache"] = text;
  return s;
}

TEST(MessageTemplates, VariablesOfAnAlert) {
  // The content holds a backslash before each quote. It is unescaped once before rendering, so the
  // body shows plain quotes.
  ResDataSlice a = alertOf("disk \\\"full\\\" on <db1>", "warning");
  a.toUser = "ops";
  a.groups = "db";
  // Two and three braces must give the same text: the angle brackets of <db1> are not turned into
  // HTML entities. A variable that is empty, like source here, or unknown, like nothing, leaves no
  // text between its bars.
  const Settings s = withTemplate(
      "{{level}} {{colour}} for {{toUser}}/{{groups}}\n{{content}}|{{{content}}}|{{#resolved}}R{{/resolved}}"
      "{{^resolved}}F{{/resolved}}|{{source}}|{{nothing}}|{{time}}\n");
  const MessageText m = messageText(s, a);
  EXPECT_EQ(m.title, "warning orange for ops/db");
  const std::string body = m.body;
  // The time is that of the run, so everything up to the last bar is compared exactly and the time
  // by its length alone, 19 characters. That length also shows that the template's final line
  // break is not part of the body.
  EXPECT_EQ(body.substr(0, body.rfind('|')), "disk \"full\" on <db1>|disk \"full\" on <db1>|F||");
  EXPECT_EQ(body.size() - body.rfind('|') - 1, std::string("2026-12-18 10:00:00").size()) << body;
  EXPECT_EQ(body.find("null"), std::string::npos);
}

TEST(MessageTemplates, VariablesOfASourceMessage) {
  // The alert starts at 02:00 UTC and is expected at 10:00, so the zone is fixed at eight hours
  // ahead and tzset makes it count.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  ResDataSlice a = alertOf("plain text", "critical");
  a.source = sourceMessage(false);
  // The firing section repeats for each alert, and inside it labels and annotations are lists of
  // name and value. The brackets around endsAt make it visible that a firing alert's end renders
  // as nothing. The list of ended alerts is called resolved_alerts, apart from the flag resolved,
  // and is empty here, so its text must not appear.
  const Settings s = withTemplate(
      "{{source}} {{status}} {{alertname}}\n"
      "{{#firing}}{{#labels}}{{name}}={{value}};{{/labels}}{{#annotations}}{{name}}={{value}};{{/"
      "annotations}}"
      "since {{startsAt}} until [{{endsAt}}] {{generatorURL}}{{/firing}}\n"
      "{{#resolved_alerts}}never{{/resolved_alerts}}{{^truncated}}whole{{/truncated}} {{externalURL}}\n");
  const MessageText m = messageText(s, a);
  EXPECT_EQ(m.title, "alertmanager firing HighCPU");
  EXPECT_EQ(m.body,
            "alertname=HighCPU;instance=db1;summary=CPU above 90%;since 2026-12-18 10:00:00 until [] "
            "http://prom/graph\nwhole http://am:9093");
}

TEST(MessageTemplates, BuiltInTemplates) {
  Settings s = richSettings();
  const ResDataSlice plain = alertOf("first\nsecond\n");
  // For a plain alert the built-in template gives the content back unchanged, final line break
  // included.
  EXPECT_EQ(renderMessage(s, plain, templateTextFor(s, plain)), "first\nsecond\n");
  ResDataSlice source = alertOf("x");
  source.source = sourceMessage(false);
  const std::string text = renderMessage(s, source, templateTextFor(s, source));
  EXPECT_EQ(text.substr(0, text.find('\n')), "[FIRING:1] HighCPU");
  EXPECT_NE(text.find("- instance: db1"), std::string::npos) << text;
  EXPECT_EQ(text.find("0001"), std::string::npos) << "a firing alert's end is never shown";
  // A text format with no template sends the content as it is.
  EXPECT_EQ(textContent(s, source), "x");
}

// What the built-in source template leaves out leaves no blank line
// behind; alerts stand apart by one blank line.
TEST(MessageTemplates, BuiltInSourceTemplateLeavesNoGapsWhereNothingIsShown) {
  Settings s = richSettings();
  // sourceMessage returns a pointer to const, so a copy is made that can be stripped down.
  auto m = std::make_shared<SourceMessage>(*sourceMessage(false));
  m->firing[0].annotations.clear();
  m->firing[0].generatorURL.clear();
  // Copied after the clearing above, so the ended alert has no annotations or link either and both
  // sections are tested for gaps.
  SourceAlert ended = m->firing[0];
  ended.status = "resolved";
  ended.endsAt = "2026-12-18T03:00:00Z";
  m->resolved.push_back(ended);
  m->externalURL.clear();
  ResDataSlice source = alertOf("x");
  source.source = m;
  const std::string text = renderMessage(s, source, templateTextFor(s, source));
  // Computing the times with the function that the rendered message has to agree with keeps the
  // expected text right in any zone.
  const std::string since = localTimeText("2026-12-18T02:00:00Z"),
                    until = localTimeText("2026-12-18T03:00:00Z");
  EXPECT_EQ(text, "[FIRING:1] HighCPU\n\nFiring since " + since +
                      "\n- alertname: HighCPU\n- instance: db1\n\nResolved at " + until + " (since " + since +
                      ")\n- alertname: HighCPU\n- instance: db1");
  // The formats take the first line as the title and the rest, from its
  // first line of text, as the body.
  const json dd = json::parse(messageDocument("dingtalk", s, source));
  // A search backwards from position 0 can match only at the start, so this tests a prefix. The
  // blank line after the title in the rendered text must not add to the one DingTalk's format puts
  // there.
  EXPECT_EQ(dd["markdown"]["text"].get<std::string>().rfind("### [FIRING:1] HighCPU\n\nFiring since ", 0), 0u)
      << dd.dump();
}

TEST(MessageTemplates, TextFormatSendsTheRenderedTemplate) {
  Settings s = withTemplate("[{{level}}] {{{content}}}\n");
  s.ddFormat = "text";
  s.ddAtAll = "no";
  // The content is a, two backslashes and b; unescaping leaves one backslash, and the three braces
  // insert it as it is. The line break at the end of the template does not reach the message.
  const json doc = json::parse(messageDocument("dingtalk", s, alertOf("a\\\\b", "2")));
  EXPECT_EQ(doc["text"]["content"], "[2] a\\b");
}

TEST(MessageTemplates, ErrorsNameFileAndPosition) {
  std::string err;
  EXPECT_TRUE(parseTemplate("{{a}}\n{{#b}}x{{/b}}", &err));
  EXPECT_FALSE(parseTemplate("title\n  {{#b}}x", &err));
  // Lines and columns count from 1. The position is that of the tag that opened the section, not
  // of the end of the text where the lack is noticed: two blanks stand before it, hence column 3.
  EXPECT_EQ(err, "line 2, column 3: Unclosed section \"b\"");
  EXPECT_FALSE(parseTemplate("ok\n{{oops", &err));
  EXPECT_EQ(err, "line 2, column 1: Unclosed tag");

  TempDir dir;
  std::ofstream(dir / "good.mustache") << "{{content}}\n";
  std::ofstream(dir / "bad.mustache") << "x {{/y}}";
  Settings s;
  s.messageTemplate = dir / "good.mustache";
  // The named destination's template is read along with the default one, so a fault in it fails
  // the whole call although the default file is good, and the error tells which file it was.
  s.named["messageTemplate.db"] = dir / "bad.mustache";
  EXPECT_FALSE(readMessageTemplates(&s, &err));
  EXPECT_EQ(err, "message template " + (dir / "bad.mustache") + ": line 1, column 3: Unopened section \"y\"");
  s.named["messageTemplate.db"] = dir / "missing.mustache";
  EXPECT_FALSE(readMessageTemplates(&s, &err));
  EXPECT_NE(err.find("missing.mustache: open: No such file"), std::string::npos) << err;
  s.named.clear();
  EXPECT_TRUE(readMessageTemplates(&s, &err)) << err;
  // A file's text is kept under its path exactly as read, with its final line break.
  EXPECT_EQ(s.messageTemplates[s.messageTemplate], "{{content}}\n");
}

}  // namespace

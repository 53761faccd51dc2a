#include "transport/request_decision.h"

#include <gtest/gtest.h>

#include <vector>

TEST(RequestDecisionHead, TargetPathAndSizeDecideBeforeTheBodyIsRead) {
  struct Case {
    const char* name;
    RequestHead head;
    HeadAction action;
    bool handOver;
    std::string path;
    std::string location;
    bool sendContinue;
    bool keepAlive;  // after a redirect
  };
  const auto head = [](std::string_view method, std::string_view target, bool body = true,
                       bool keepAlive = true, bool expect = false, bool tooLarge = false,
                       bool framingUnknown = false) {
    return RequestHead{method, target, keepAlive, body, expect, tooLarge, framingUnknown};
  };
  const std::vector<Case> cases = {
      {"root", head("POST", "/"), HeadAction::ReadBody, true, "/", "", false, false},
      {"query is no part of the path", head("PUT", "/a/b?q=/../x"), HeadAction::ReadBody, true, "/a/b", "",
       false, false},
      {"absolute form", head("POST", "http://h:1/a/b?x"), HeadAction::ReadBody, true, "/a/b", "", false,
       false},
      {"absolute form without a path", head("POST", "http://h:1"), HeadAction::ReadBody, true, "/", "", false,
       false},
      {"asterisk is answered without the handler", head("OPTIONS", "*"), HeadAction::ReadBody, false, "", "",
       false, false},
      {"continue asked", head("POST", "/x", true, true, true), HeadAction::ReadBody, true, "/x", "", true,
       false},
      {"continue asked for the asterisk", head("POST", "*", true, true, true), HeadAction::ReadBody, false,
       "", "", true, false},
      {"neither path nor asterisk", head("POST", "foo"), HeadAction::RefuseTarget, false, "", "", false,
       false},
      {"empty target", head("GET", "", false), HeadAction::RefuseTarget, false, "", "", false, false},
      {"too large wins over the target", head("POST", "foo", true, true, true, true), HeadAction::RefuseLarge,
       false, "", "", false, false},
      {"unclean path keeps its query", head("GET", "/a/../b?q=1", false), HeadAction::Redirect, false, "",
       "/b?q=1", false, true},
      {"redirect with a body closes", head("POST", "//x"), HeadAction::Redirect, false, "", "/x", false,
       false},
      {"redirect when the caller closes", head("GET", "/./y/", false, false), HeadAction::Redirect, false, "",
       "/y/", false, false},
      {"absolute form unclean", head("GET", "http://h/a/./b", false), HeadAction::Redirect, false, "", "/a/b",
       false, true},
      {"location escaped", head("GET", "//x\"><s>%zz\xe4", false), HeadAction::Redirect, false, "",
       "/x%22%3E%3Cs%3E%25zz%E4", false, true},
      {"transfer coding other than chunked", head("POST", "/", false, true, false, false, true),
       HeadAction::RefuseFraming, false, "", "", false, false},
      {"unknown framing wins over size and target", head("POST", "//x", true, true, true, true, true),
       HeadAction::RefuseFraming, false, "", "", false, false},
      {"redirect never sends continue", head("POST", "//x", true, true, true), HeadAction::Redirect, false,
       "", "/x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadDecision d = decideOnHead(c.head);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.handOver, c.handOver);
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.location, c.location);
    EXPECT_EQ(d.sendContinue, c.sendContinue);
    if (c.action == HeadAction::Redirect) {
      EXPECT_EQ(d.keepAlive, c.keepAlive);
    }
    EXPECT_FALSE(d.headOnly);
  }
}

TEST(RequestDecisionHead, HeadRequestsAreAnsweredWithTheHeadAlone) {
  EXPECT_TRUE(decideOnHead(RequestHead{"HEAD", "//x", true, false}).headOnly);
  EXPECT_TRUE(decideOnHead(RequestHead{"HEAD", "/", true, false}).headOnly);
  EXPECT_FALSE(decideOnHead(RequestHead{"head", "/", true, false}).headOnly);
}

TEST(RequestDecisionBody, OnlyAWholeBodyToAPathIsHandedOverAndAnswered) {
  struct Case {
    bool handOver;
    BodyArrival arrival;
    BodyAction action;
  };
  const std::vector<Case> cases = {
      {true, BodyArrival::Whole, BodyAction::HandOver},
      {false, BodyArrival::Whole, BodyAction::AnswerEmpty},
      {true, BodyArrival::CutShort, BodyAction::HandOverUnanswered},
      {false, BodyArrival::CutShort, BodyAction::Close},
      {true, BodyArrival::TooLarge, BodyAction::RefuseLarge},
      {false, BodyArrival::TooLarge, BodyAction::RefuseLarge},
  };
  for (const Case& c : cases) {
    HeadDecision head;
    head.handOver = c.handOver;
    EXPECT_EQ(decideOnBody(head, c.arrival), c.action) << c.handOver << static_cast<int>(c.arrival);
  }
}

TEST(RequestDecisionPaths, CleanFormAndRedirectBody) {
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/", "/"},     {"/a/./b//c/../", "/a/b/"}, {"//x", "/x"},    {"/..", "/"},
      {"/a/..", "/"}, {"/a/b/..", "/a"},          {"/./y/", "/y/"}, {"/a/b", "/a/b"},
  };
  for (const auto& [path, clean] : paths) EXPECT_EQ(cleanPath(path), clean) << path;
  EXPECT_EQ(redirectBody("/x?a=1&b='%3C'"),
            "<a href=\"/x?a=1&amp;b=&#39;%3C&#39;\">Moved Permanently</a>.\n");
}

#include "common/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace {

int entriesNamed(const std::string& name) {
  int n = 0;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind(name + "=", 0) == 0) ++n;
  return n;
}

TEST(Environment, SetReplacesKeepsTheRestAndLeavesAnEqualValueAlone) {
  setenv("KESTRIX_TEST_OTHER", "kept", 1);
  setEnvironmentVariable("KESTRIX_TEST_PROXY", "http://a:1");
  EXPECT_STREQ(std::getenv("KESTRIX_TEST_PROXY"), "http://a:1");

  char** before = environ;
  char* entry = nullptr;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("KESTRIX_TEST_PROXY=", 0) == 0) entry = *e;
  setEnvironmentVariable("KESTRIX_TEST_PROXY", "http://b:2");
  EXPECT_NE(environ, before);
  // What a reader may still hold is left as it was.
  EXPECT_STREQ(entry, "KESTRIX_TEST_PROXY=http://a:1");
  EXPECT_STREQ(std::getenv("KESTRIX_TEST_PROXY"), "http://b:2");
  EXPECT_EQ(entriesNamed("KESTRIX_TEST_PROXY"), 1);
  EXPECT_STREQ(std::getenv("KESTRIX_TEST_OTHER"), "kept");

  before = environ;
  setEnvironmentVariable("KESTRIX_TEST_PROXY", "http://b:2");
  EXPECT_EQ(environ, before);
  // A name that is the start of another is a name of its own.
  setEnvironmentVariable("KESTRIX_TEST", "x");
  EXPECT_STREQ(std::getenv("KESTRIX_TEST_PROXY"), "http://b:2");
  EXPECT_STREQ(std::getenv("KESTRIX_TEST"), "x");
}

}  // namespace

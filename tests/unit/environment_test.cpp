#include "common/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<char*> entriesNamed(const std::string& name) {
  std::vector<char*> found;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind(name + "=", 0) == 0) found.push_back(*e);
  return found;
}

TEST(Environment, SetReplacesKeepsTheRestAndLeavesAnEqualValueAlone) {
  setenv("KESTRIX_TEST_OTHER", "kept", 1);
  setEnvironmentVariable("KESTRIX_TEST_PROXY", "http://a:1");
  EXPECT_STREQ(std::getenv("KESTRIX_TEST_PROXY"), "http://a:1");

  char** before = environ;
  char* entry = entriesNamed("KESTRIX_TEST_PROXY").at(0);
  setEnvironmentVariable("KESTRIX_TEST_PROXY", "http://b:2");
  EXPECT_NE(environ, before);
  // What a reader may still hold is left as it was.
  EXPECT_STREQ(entry, "KESTRIX_TEST_PROXY=http://a:1");
  EXPECT_STREQ(std::getenv("KESTRIX_TEST_PROXY"), "http://b:2");
  EXPECT_EQ(entriesNamed("KESTRIX_TEST_PROXY").size(), 1u);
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

#include "delivery/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

SpoolRecord record(uint64_t sequence, const std::string& content) {
  SpoolRecord r;
  r.channel = "dingtalk";
  r.content = content;
  r.attempts = 1;
  r.firstAttempt = 1765000000000;
  r.sequence = sequence;
  return r;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SpoolDirectory, WritesPrivateFilesInAPrivateFolderAndReadsThemBack) {
  TempDir tmp;
  SpoolDirectory spool(tmp / "spool");
  std::vector<std::string> names;
  std::string err;
  ASSERT_TRUE(spool.list(&names, &err)) << err;
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(fs::exists(tmp / "spool")) << "listing creates nothing";

  ::umask(0);  // the modes come from the spool, not from the umask
  SpoolRecord r = record(1, "first");
  ASSERT_TRUE(spool.write(r, &err)) << err;
  r.attempts = 2;
  r.content = "second";
  ASSERT_TRUE(spool.write(r, &err)) << err;  // replaces the file
  ::umask(022);

  const std::string name = spoolFileName(r);
  EXPECT_EQ(entries(tmp / "spool"), std::vector<std::string>{name}) << "no temporary file is left";
  EXPECT_EQ(modeOf(tmp / "spool"), 0700u);
  EXPECT_EQ(modeOf(tmp / "spool/" + name), 0600u);
  SpoolRecord back;
  ASSERT_TRUE(spool.read(name, &back, &err)) << err;
  EXPECT_EQ(back.content, "second");
  EXPECT_EQ(back.attempts, 2);

  ASSERT_TRUE(spool.remove({name}, &err)) << err;
  ASSERT_TRUE(spool.list(&names, &err)) << err;
  EXPECT_TRUE(names.empty());
}

TEST(SpoolDirectory, ListingDropsLeftoversOfACrashAndPassesFoldersOver) {
  TempDir tmp;
  SpoolDirectory spool(tmp / "spool");
  std::string err;
  ASSERT_TRUE(spool.write(record(2, "b"), &err)) << err;
  ASSERT_TRUE(spool.write(record(1, "a"), &err)) << err;
  std::ofstream(tmp / "spool/.tmp-1765000000000-000003-dingtalk.json") << "{\"version\":";
  std::ofstream(tmp / "spool/notes.txt") << "hello";
  fs::create_directory(tmp / "spool/bad");

  std::vector<std::string> names;
  ASSERT_TRUE(spool.list(&names, &err)) << err;
  EXPECT_EQ(names, (std::vector<std::string>{spoolFileName(record(1, "")), spoolFileName(record(2, "")),
                                             "notes.txt"}));
  EXPECT_FALSE(fs::exists(tmp / "spool/.tmp-1765000000000-000003-dingtalk.json"));

  SpoolRecord r;
  EXPECT_FALSE(spool.read("notes.txt", &r, &err));
  ASSERT_TRUE(spool.moveToBad("notes.txt", &err)) << err;
  EXPECT_EQ(readFile(tmp / "spool/bad/notes.txt"), "hello");
  EXPECT_FALSE(spool.read("bad", &r, &err)) << "a folder is no record";
}

TEST(SpoolDirectory, UnwritablePlaceFailsWithItsReasonAndLeavesNothing) {
  TempDir tmp;
  std::ofstream(tmp / "spool") << "a file where the folder should be";
  SpoolDirectory spool(tmp / "spool");
  std::string err;
  EXPECT_FALSE(spool.write(record(1, "x"), &err));
  EXPECT_NE(err.find("mkdir"), std::string::npos) << err;
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"spool"});
  EXPECT_EQ(readFile(tmp / "spool"), "a file where the folder should be");
}

}  // namespace

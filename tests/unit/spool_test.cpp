/*
 * Runs SpoolDirectory on real temporary folders: writing, listing, reading, removing and setting
 * aside record files, and reporting how an operation failed. write() and read() give plain success
 * or failure, while store() and fetch() return the finer outcome that tells lasting trouble from
 * passing trouble. Failures are provoked by a file in the folder's place, by using up the
 * descriptors, or by a flush callback that reports an error.
 */
#include "delivery/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The first attempt is the same for all these records, so the sequence alone sets their names
// apart. The content is not part of the name: record(1, "") names the same file as record(1, "x").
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
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file
  // with st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before they are compared. It
  // does return names starting with a dot, so a leftover temporary file would show up.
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
  // Neither changed field is part of the file name, so the second write targets the file of the
  // first.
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
  // Written in reverse, so the order expected from list() cannot come from the order of creation.
  ASSERT_TRUE(spool.write(record(2, "b"), &err)) << err;
  ASSERT_TRUE(spool.write(record(1, "a"), &err)) << err;
  std::ofstream(tmp / "spool/.tmp-1765000000000-000003-dingtalk.json") << "{\"version\":";
  std::ofstream(tmp / "spool/notes.txt") << "hello";
  fs::create_directory(tmp / "spool/bad");

  std::vector<std::string> names;
  ASSERT_TRUE(spool.list(&names, &err)) << err;
  // Padded sequences make plain text order match numeric order, and digits sort before letters,
  // which puts notes.txt last. A foreign file is listed like a record; only reading it shows that
  // it is none.
  EXPECT_EQ(names, (std::vector<std::string>{spoolFileName(record(1, "")), spoolFileName(record(2, "")),
                                             "notes.txt"}));
  EXPECT_FALSE(fs::exists(tmp / "spool/.tmp-1765000000000-000003-dingtalk.json"));

  SpoolRecord r;
  EXPECT_FALSE(spool.read("notes.txt", &r, &err));
  // The failed read leaves the file where it was; moving it is a separate call. It ends up under
  // bad with its content unchanged, and list() passes that folder over.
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
  // The reason names the step that failed, here creating the folder where a regular file already
  // stands.
  EXPECT_NE(err.find("mkdir"), std::string::npos) << err;
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"spool"});
  EXPECT_EQ(readFile(tmp / "spool"), "a file where the folder should be");
}

// A write or read that fails says whether the same call may succeed later:
// the retries keep a delivery in memory, or keep its file, only then.
TEST(SpoolDirectory, FailuresSayWhetherTheyPass) {
  struct WriteCase {
    const char* what;
    // Runs before the SpoolDirectory is constructed and receives the path the spool is going to
    // use.
    std::function<void(const std::string& dir)> setUp;
    std::string content;
    bool descriptorsRunOut;
    SpoolWrite want;
    const char* reason;
  };
  const std::string notUtf8 = "\xff\xfe";
  // A blocked folder or bad text would fail again on the next try, so both are Lasting.
  // Descriptors can become free again, so running out of them is Passing, whether or not the
  // folder exists yet.
  const WriteCase writes[] = {
      {"a file stands at the folder's place",
       [](const std::string& dir) { std::ofstream(dir) << "not a folder"; }, "x", false, SpoolWrite::Lasting,
       "mkdir"},
      {"the text is no UTF-8", [](const std::string&) {}, notUtf8, false, SpoolWrite::Lasting, "UTF-8"},
      {"no descriptor is free", [](const std::string&) {}, "x", true, SpoolWrite::Passing,
       "Too many open files"},
      {"no descriptor is free and the folder exists",
       [](const std::string& dir) { fs::create_directory(dir); }, "x", true, SpoolWrite::Passing,
       "Too many open files"},
  };
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    c.setUp(tmp / "spool");
    SpoolDirectory spool(tmp / "spool");
    std::string err;
    SpoolWrite got;
    {
      // The inner block gives the descriptors back before the checks, since listing the folder
      // needs one itself. The optional takes them only for the cases that ask for it.
      std::optional<NoFreeDescriptors> none;
      if (c.descriptorsRunOut) none.emplace();
      got = spool.store(record(1, c.content), &err);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // The folder may be missing or be a regular file, depending on the case, and
    // directory_iterator would throw on either.
    if (fs::is_directory(tmp / "spool")) {
      EXPECT_TRUE(entries(tmp / "spool").empty()) << "nothing is left";
    }
  }

  struct ReadCase {
    const char* what;
    const char* name;
    bool descriptorsRunOut;
    SpoolRead want;
  };
  // Must outlive the table below, which keeps the pointer from c_str().
  const std::string good = spoolFileName(record(1, ""));
  // Damaged covers a vanished file and a folder as well as bad JSON. Failed is different: the last
  // case names the same good file as the first, and only the lack of a descriptor stops the read.
  const ReadCase reads[] = {
      {"a record", good.c_str(), false, SpoolRead::Read},
      {"no JSON", "junk.json", false, SpoolRead::Damaged},
      {"a folder", "bad", false, SpoolRead::Damaged},
      {"a vanished file", "1765000000000-000009-dingtalk.json", false, SpoolRead::Damaged},
      {"no descriptor is free", good.c_str(), true, SpoolRead::Failed},
  };
  TempDir tmp;
  SpoolDirectory spool(tmp / "spool");
  std::string err;
  ASSERT_TRUE(spool.write(record(1, "kept"), &err)) << err;
  std::ofstream(tmp / "spool/junk.json") << "{\"version\":";
  fs::create_directory(tmp / "spool/bad");
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.what);
    SpoolRecord r;
    // Declared inside the loop, so the descriptors are free again before the next case.
    std::optional<NoFreeDescriptors> none;
    if (c.descriptorsRunOut) none.emplace();
    EXPECT_EQ(spool.fetch(c.name, &r, &err), c.want) << err;
  }
}

// Once the file has been renamed into place it is the delivery's file: a
// folder that cannot be flushed after is reported, and the file stays.
TEST(SpoolDirectory, FolderThatCannotBeFlushedLeavesTheWrittenFileInPlace) {
  TempDir tmp;
  // Made beforehand, so the paths recorded below come from writing the record and not from
  // creating the folder.
  fs::create_directory(tmp / "spool");
  std::vector<std::string> flushed;
  SpoolDirectory spool(tmp / "spool", [&](const std::string& path, std::string* err) {
    flushed.push_back(path);
    *err = "fsync " + path + ": Input/output error";
    return false;
  });
  std::string err;
  EXPECT_EQ(spool.store(record(1, "kept"), &err), SpoolWrite::Unsynced);
  // The division binds tighter than the plus, so the path is joined first and then placed in the
  // message.
  EXPECT_EQ(err, "fsync " + tmp / "spool" + ": Input/output error");
  // Checked before the next write, which would flush the folder again and add a second path.
  EXPECT_EQ(flushed, std::vector<std::string>{tmp / "spool"});
  // write() counts Unsynced as success, although the callback fails this time too.
  EXPECT_TRUE(spool.write(record(1, "kept"), &err)) << "the file is in place";
  SpoolRecord back;
  ASSERT_EQ(spool.fetch(spoolFileName(record(1, "")), &back, &err), SpoolRead::Read) << err;
  EXPECT_EQ(back.content, "kept");
}

}  // namespace

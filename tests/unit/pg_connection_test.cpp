#include "transport/pg_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "pg_test_support.h"

namespace {

// The shown text comes from libpq's own reading of the string, so that no
// spelling of the password gets past it: in the user part with a "?" or a
// percent sign, as a query option, with its name percent-encoded.
TEST(DatabaseUri, ThePasswordNeverShowsInAnyFormLibpqReads) {
  struct Case {
    std::string uri, shown, password;
  } cases[] = {
      {"postgresql://relay:s3cret@db1,db2/kestrix?target_session_attrs=read-write",
       "postgresql://relay@db1,db2/kestrix?target_session_attrs=read-write", "s3cret"},
      {"postgres://relay:p%40ss@db/kestrix", "postgresql://relay@db/kestrix", "p@ss"},
      {"postgresql://relayq:Pw?Zq7Secret@127.0.0.1:5432/kestrix",
       "postgresql://relayq@127.0.0.1:5432/kestrix", "Zq7Secret"},
      {"postgresql://relay@db/kestrix?password=s3cret&sslmode=require",
       "postgresql://relay@db/kestrix?sslmode=require", "s3cret"},
      {"postgresql://relay@db/kestrix?pass%77ord=s3cret", "postgresql://relay@db/kestrix", "s3cret"},
      {"postgresql://relay@db/kestrix?application_name=a%20b",
       "postgresql://relay@db/kestrix?application_name=a%20b", ""},
      {"postgresql://relay@[::1]:5433,db:5434/kestrix", "postgresql://relay@[::1]:5433,db:5434/kestrix", ""},
      {"postgresql://relay@db/kestrix", "postgresql://relay@db/kestrix", ""},
      {"host=db user=relay password=s3cret dbname=kestrix", "(a connection string in the key=value form)",
       "s3cret"},
      {"host=dbuser=relaypassword=s3cretdbname=kestrix", "(a connection string in the key=value form)",
       "s3cret"},
  };
  for (const Case& c : cases) {
    const std::string shown = databaseUriForLog(c.uri);
    EXPECT_EQ(shown, c.shown) << c.uri;
    if (!c.password.empty()) {
      EXPECT_EQ(shown.find(c.password), std::string::npos) << c.uri;
    }
    std::string err;
    EXPECT_TRUE(checkDatabaseUri(c.uri, &err)) << c.uri << ": " << err;
  }
}

// What libpq cannot read is refused with its reason, which quotes the
// string or the part it stumbled on: none of it that may be the password.
TEST(DatabaseUri, WhatLibpqCannotReadIsRefusedWithItsReasonAndNoPassword) {
  struct Case {
    std::string uri, secret;
  } cases[] = {
      {"postgresql://relay@db/kestrix?nosuchoption=1", ""},
      {"host=db port", ""},
      {"postgresql://relay:s3cret@[::1/x", "s3cret"},
      {"postgresql://relay:SE%zzCRET@db/kestrix", "zzCRET"},
      {"postgresql://relay:Pw?Zq7Secret@db/kestrix?x=1", "Zq7Secret"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(checkDatabaseUri(c.uri, &err)) << c.uri;
    EXPECT_FALSE(err.empty()) << c.uri;
    if (!c.secret.empty()) {
      EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
    }
    EXPECT_EQ(databaseUriForLog(c.uri), "(a connection string libpq cannot read)") << c.uri;
  }
}

TEST(DatabaseUri, AReasonOfTheServerKeepsWhatIsShownAndLosesThePassword) {
  const std::string uri = "postgresql://relay:Pw?Zq7Secret@db/kestrix";
  EXPECT_EQ(withoutDatabasePassword(R"(password authentication failed for user "relay")", uri),
            R"(password authentication failed for user "relay")");
  EXPECT_EQ(withoutDatabasePassword(R"(could not translate host name "db" to address)", uri),
            R"(could not translate host name "db" to address)");
  EXPECT_EQ(withoutDatabasePassword(R"(bad "Pw?Zq7Secret@db" and Pw?Zq7Secret)", uri),
            R"(bad "***" and ***)");
}

TEST(PgConnection, AServerThatIsNotThereIsAReasonNotAWait) {
  std::string err;
  EXPECT_EQ(PgConnection::open("postgresql://kestrix:s3cret@127.0.0.1:9/none", &err), nullptr);
  EXPECT_NE(err.find("127.0.0.1"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

// Whether a statement may have been carried out though its answer never
// came: only one that reached the server whole and found no answer in
// time. An answer, refusals included, settles it; a statement that was
// never sent was not carried out.
TEST(PgConnection, OnlyAStatementSentWholeAndNeverAnsweredHasALostAnswer) {
  const std::string uri = freshTestDatabase();
  if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
  std::string err;
  std::unique_ptr<PgConnection> db = PgConnection::open(uri, &err);
  ASSERT_NE(db, nullptr) << err;
  EXPECT_TRUE(db->exec("SELECT 1", &err)) << err;
  EXPECT_FALSE(db->answerLost());
  EXPECT_FALSE(db->exec("SELECT * FROM no_such_table", &err));
  EXPECT_FALSE(db->answerLost()) << "the server answered with its refusal";
  db->setLimits(300, 0);
  EXPECT_FALSE(db->exec("SELECT pg_sleep(3)", &err));
  EXPECT_TRUE(db->answerLost()) << err;
  EXPECT_TRUE(db->broken());
  EXPECT_FALSE(db->exec("SELECT 1", &err));
  EXPECT_FALSE(db->answerLost()) << "the connection was given up: nothing was sent";
}

}  // namespace

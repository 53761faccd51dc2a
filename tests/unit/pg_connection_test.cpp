#include "transport/pg_connection.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DatabaseUri, ThePasswordNeverShowsInAnyFormLibpqReads) {
  struct Case {
    std::string uri, shown;
  } cases[] = {
      {"postgresql://relay:s3cret@db1,db2/kestrix?target_session_attrs=read-write",
       "postgresql://relay:***@db1,db2/kestrix?target_session_attrs=read-write"},
      {"postgres://relay:p%40ss@db/kestrix", "postgres://relay:***@db/kestrix"},
      {"postgresql://relay@db/kestrix?password=s3cret&sslmode=require",
       "postgresql://relay@db/kestrix?password=***&sslmode=require"},
      {"postgresql://relay@db/kestrix", "postgresql://relay@db/kestrix"},
      {"host=db user=relay password=s3cret dbname=kestrix", "host=db user=relay password=*** dbname=kestrix"},
      {"host=db password = 'se cret\\' x' dbname=kestrix", "host=db password = *** dbname=kestrix"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(databaseUriForLog(c.uri), c.shown) << c.uri;
    std::string err;
    EXPECT_TRUE(checkDatabaseUri(c.uri, &err)) << c.uri << ": " << err;
  }
}

TEST(DatabaseUri, WhatLibpqCannotReadIsRefusedWithItsReason) {
  for (const char* uri :
       {"postgresql://relay@db/kestrix?nosuchoption=1", "host=db port", "postgresql://[::1/x"}) {
    std::string err;
    EXPECT_FALSE(checkDatabaseUri(uri, &err)) << uri;
    EXPECT_FALSE(err.empty()) << uri;
  }
}

TEST(PgConnection, AServerThatIsNotThereIsAReasonNotAWait) {
  std::string err;
  EXPECT_EQ(PgConnection::open("postgresql://kestrix:s3cret@127.0.0.1:9/none", &err), nullptr);
  EXPECT_NE(err.find("127.0.0.1"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

}  // namespace

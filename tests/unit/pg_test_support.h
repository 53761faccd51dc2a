// A database of a test's own in the throwaway PostgreSQL server that the
// test command starts and names in KESTRIX_TEST_DATABASE (its superuser's
// URI). Each call makes a fresh database, so tests run in parallel without
// touching each other; the server is thrown away after the run, databases
// and all.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

// The reason a test gives when it skips for want of a server:
//   const std::string uri = freshTestDatabase();
//   if (uri.empty()) GTEST_SKIP() << kNoTestDatabase;
inline constexpr const char* kNoTestDatabase = "KESTRIX_TEST_DATABASE is not set";

// `uri` naming database `dbname` in place of its own; its parameters stay.
inline std::string uriWithDatabase(const std::string& uri, const std::string& dbname) {
  const size_t scheme = uri.find("://");
  const size_t hosts = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t query = uri.find('?', hosts);
  const size_t path = std::min(uri.find('/', hosts), query);
  const std::string params = query == std::string::npos ? "" : uri.substr(query);
  return uri.substr(0, path) + "/" + dbname + params;
}

// `text` as one word for /bin/sh.
inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The psql client of the newest PostgreSQL installed, else the one on PATH.
inline std::string psqlPath() {
  std::string best = "psql";
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto client = e.path() / "bin" / "psql";
    if (std::stoi(name) > bestVersion && std::filesystem::exists(client, ec)) {
      bestVersion = std::stoi(name);
      best = client.string();
    }
  }
  return best;
}

// Runs `sql` through psql against `uri`; throws with psql's own words when
// it fails.
inline void runPsql(const std::string& uri, const std::string& sql) {
  const std::string command = shellQuoted(psqlPath()) + " -X -q -v ON_ERROR_STOP=1 -d " + shellQuoted(uri) +
                              " -c " + shellQuoted(sql) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run psql");
  std::string output;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("psql failed on " + sql + ": " + output);
}

// A fresh database with a name of its own in the server of
// KESTRIX_TEST_DATABASE; returns its URI, or "" when the variable is not
// set. Throws when the server does not make it.
inline std::string freshTestDatabase() {
  const char* admin = std::getenv("KESTRIX_TEST_DATABASE");
  if (!admin || !*admin) return "";
  std::random_device device;
  const uint64_t id = (uint64_t{device()} << 32) | device();
  char name[48];
  std::snprintf(name, sizeof name, "kestrix_test_%016llx", static_cast<unsigned long long>(id));
  runPsql(admin, std::string("CREATE DATABASE ") + name);
  return uriWithDatabase(admin, name);
}

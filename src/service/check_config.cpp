/*
 * Judges a settings file without starting the service and prints what it finds. checkConfigFile
 * reads the file into a table; checkSettings derives the Settings from it and hands both to a row
 * of judges, which append to one ConfigReport: `status` describes what would run, `problems`
 * decides the exit code. The order of the calls is the order of the printed lines. judgeCluster
 * fills `report.database` only when the connection string has a usable form, and that alone makes
 * runCheckConfig go on to connect to the database.
 */
#include "service/check_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "channels/channel_table.h"
#include "delivery/cluster_link.h"
#include "delivery/cluster_schema.h"
#include "service/admin.h"
#include "service/check_messages.h"
#include "service/check_routes.h"
#include "service/check_sources.h"
#include "service/jobs.h"
#include "transport/http_client.h"
#include "transport/http_server.h"
#include "transport/pg_connection.h"

namespace {

using Keys = std::vector<std::string_view>;

// Goes by presence in the table, so a key written with an empty value counts as set, which the
// values in Settings could not show.
bool isSet(const SettingsTable& table, std::string_view key) { return table.count(std::string(key)) != 0; }

std::string joined(const Keys& keys) { return fmt::format("{}", fmt::join(keys, ", ")); }

// Edit distance with transpositions, letters compared without case, so
// that "smtpPost", "corpID" and "MsgPort" each find their key.
size_t distance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  // d[i][j] is the number of edits that turn the first i letters of `a` into the first j of `b`.
  // The first column and row are the cost of deleting or inserting a whole beginning.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbouring letters swapped count as one edit instead of two: "msgProt" is 1 away
      // from "msgPort", taken from d[4][4] + 1 at i = j = 6.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Compares with case, unlike distance(); it only breaks ties between keys equally far away.
size_t commonPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// The known key closest to `key`, or empty when none is close enough to be
// a likely typo. Of two keys equally close, the one that shares the longer
// beginning wins: "smtpPost" is "smtpPort" rather than "smtpHost".
std::string_view closestKey(std::string_view key) {
  std::string_view best;
  size_t bestDistance = SIZE_MAX;
  for (std::string_view known : knownSettingKeys()) {
    size_t d = distance(key, known);
    // "smtpPost" is 1 away from both "smtpPort" and "smtpHost", but shares 6 leading letters with
    // the first and 4 with the second. When the beginnings tie too, the key listed first stays.
    if (d < bestDistance || (d == bestDistance && commonPrefix(key, known) > commonPrefix(key, best))) {
      best = known;
      bestDistance = d;
    }
  }
  // The limit is 2 edits for keys of up to 8 letters and 3 from 9 letters on: a length of 8 gives
  // 8 / 3 = 2, a length of 12 gives min(3, 4) = 3.
  const size_t allowed = std::max<size_t>(2, std::min<size_t>(3, key.size() / 3));
  return bestDistance <= allowed ? best : std::string_view();
}

// A key with a name after a key that may carry one.
bool nameableKey(std::string_view key) {
  std::string_view base, name;
  if (!splitNamedKey(key, &base, &name)) return false;
  // A base that is no known key gives null here, so the whole key falls through to the unknown
  // ones.
  const SettingKey* entry = settingKey(base);
  return entry && entry->nameable;
}

void checkUnknownKeys(const SettingsTable& table, std::vector<std::string>& problems) {
  const Keys& known = knownSettingKeys();
  for (const auto& [key, value] : table) {
    // The match is exact, so a key that differs in case alone is reported as unknown, with the
    // right spelling at distance 0 as the suggestion.
    if (std::find(known.begin(), known.end(), key) != known.end() || nameableKey(key)) continue;
    std::string_view close = closestKey(key);
    problems.push_back(close.empty() ? fmt::format("unknown key \"{}\"", key)
                                     : fmt::format("unknown key \"{}\"; did you mean \"{}\"?", key, close));
  }
}

// "feishu: on (set: fsWebhook, fsTitle)", and a problem when some of the
// channel's keys are set but it stays off.
void judgeChannel(const Channel& c, const SettingsTable& table, const Settings& s, ConfigReport& report) {
  Keys set, missing;
  // Each switch key lands in one of the two lists. The shape keys that follow are listed when set
  // but are never called missing, as the channel does not wait for them.
  for (std::string_view key : c.keys.switches) (isSet(table, key) ? set : missing).push_back(key);
  for (std::string_view key : c.keys.shapes)
    if (isSet(table, key)) set.push_back(key);
  // Whether the channel is on comes from the settings' values through channelOn, not from the two
  // lists, which only explain the verdict.
  const bool on = channelOn(c, s);
  std::string why;
  if (!set.empty()) why = "set: " + joined(set);
  // With switch keys a and b of which only a is set, the text reads "set: a; missing: b".
  if (!missing.empty()) why += (why.empty() ? "" : "; ") + std::string("missing: ") + joined(missing);
  report.status.push_back(fmt::format("{}: {} ({})", c.name, on ? "on" : "off", why));
  if (!on && !set.empty())
    report.problems.push_back(
        fmt::format("{} is half configured: {} set but {} missing; the channel stays off", c.name,
                    joined(set), joined(missing)));
}

void checkPort(std::string_view key, const std::string& value, std::vector<std::string>& problems) {
  uint16_t port = 0;
  std::string err;
  if (!parsePort(value, &port, &err))
    problems.push_back(
        fmt::format("{} \"{}\" is not a port: a number from 0 to 65535 or a service name", key, value));
}

void checkUrl(std::string_view key, const std::string& value, std::vector<std::string>& problems) {
  // An empty URL is no problem here; where its absence matters, the caller says so itself.
  if (value.empty()) return;
  std::string err;
  if (!checkHttpUrl(value, &err)) problems.push_back(fmt::format("{} is not an http(s) URL: {}", key, err));
}

void judgeIntake(const Settings& s, ConfigReport& report) {
  report.status.push_back(s.msgPort.empty() ? "intake: on a port the system chooses (msgPort not set)"
                                            : fmt::format("intake: port {} on every interface", s.msgPort));
  checkPort("msgPort", s.msgPort, report.problems);
}

void judgeServerCheck(const Settings& s, ConfigReport& report) {
  // Exactly "no" turns the check off; an absent key or any other value leaves it on.
  if (s.serverCheckTask == "no") {
    report.status.push_back("server check: off (serverCheckTask=no)");
    return;
  }
  report.status.push_back(s.serverUrl.empty() ? "server check: on, every 300 s (serverUrl missing)"
                                              : "server check: on, every 300 s (set: serverUrl)");
  checkUrl("serverUrl", s.serverUrl, report.problems);
  if (!s.serverUrl.empty() && s.serverUrl.back() == '/')
    report.problems.push_back("serverUrl ends with \"/\": the check would request \"//login/toLogin\"");
  if (std::string problem = serverCheckProblem(s); !problem.empty()) report.problems.push_back(problem);
}

void judgeProxy(const Settings& s, ConfigReport& report) {
  if (s.httpProxyUrl.empty()) {
    report.status.push_back("proxy: from the environment (httpProxyUrl not set)");
    return;
  }
  // The URL itself stays out of the status line, as a proxy URL can carry a password.
  report.status.push_back("proxy: httpProxyUrl set");
  std::string err;
  if (!checkProxyUrl(s.httpProxyUrl, &err))
    report.problems.push_back(fmt::format("httpProxyUrl: {}; the chat channels would connect directly", err));
}

}  // namespace

bool consoleOnOtherHosts(const Settings& s) {
  if (s.adminPort.empty()) return false;
  boost::system::error_code ec;
  const auto address =
      boost::asio::ip::make_address(s.adminAddress.empty() ? kDefaultAdminAddress : s.adminAddress, ec);
  return !ec && !address.is_loopback();
}

std::string openConsoleWarning(const Settings& s) {
  // Past this line adminAddress cannot be empty, since an empty one counts as loopback, so the
  // warning can print it as it stands.
  if (!consoleOnOtherHosts(s) || !s.adminToken.empty()) return {};
  return fmt::format(
      "warning: the console on {} answers other hosts without adminToken: anyone who reaches it may silence "
      "alerts or reload the settings",
      s.adminAddress);
}

namespace {

void judgeAdminPort(const Settings& s, ConfigReport& report) {
  if (s.adminPort.empty()) {
    report.status.push_back("admin port: off (adminPort not set)");
    return;
  }
  const std::string address = s.adminAddress.empty() ? kDefaultAdminAddress : s.adminAddress;
  report.status.push_back(fmt::format("admin port: on, {} port {}", address, s.adminPort));
  checkPort("adminPort", s.adminPort, report.problems);
  boost::system::error_code ec;
  boost::asio::ip::make_address(address, ec);
  if (ec)
    report.problems.push_back(fmt::format("adminAddress \"{}\" is not an IPv4 or IPv6 address", address));
  if (s.adminPort == s.msgPort)
    report.problems.push_back(fmt::format("adminPort and msgPort are both \"{}\"", s.msgPort));
  // Goes to `status`, not `problems`: an open console is pointed out but does not make the check
  // fail.
  if (std::string warning = openConsoleWarning(s); !warning.empty()) report.status.push_back(warning);
}

// The relay's name as start-up would make it: the process id is the
// service's, not this command's.
std::string nodeShown(const Settings& s) {
  if (!s.clusterNode.empty()) return fmt::format("\"{}\"", s.clusterNode);
  const std::string name = clusterNodeName(s);
  // Replaces what follows the last colon: "hostA:4711" is shown as "hostA:<process id>
  // (clusterNode not set)". Searching from the end keeps colons earlier in the name.
  return name.substr(0, name.rfind(':')) + ":<process id> (clusterNode not set)";
}

void judgeCluster(const Settings& s, ConfigReport& report) {
  if (s.clusterDatabase.empty()) return;
  report.status.push_back(
      fmt::format("cluster: database {} as relay {}", databaseUriForLog(s.clusterDatabase), nodeShown(s)));
  size_t poolSize;
  // A bad pool size does not end the judging, so the connection string is still checked and can
  // still be probed.
  if (!readClusterPoolSize(s, &poolSize))
    report.problems.push_back(
        fmt::format("clusterPoolSize is not a number from 1 to 1000: \"{}\"", s.clusterPoolSize));
  std::string err;
  if (!checkDatabaseUri(s.clusterDatabase, &err)) {
    report.problems.push_back("clusterDatabase is no connection string libpq reads: " + err);
    return;
  }
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  if (s.clusterDatabase.rfind("postgresql://", 0) != 0 && s.clusterDatabase.rfind("postgres://", 0) != 0) {
    report.problems.push_back(
        "clusterDatabase is no postgresql:// URI: the settings file loses the blanks of a value, so the "
        "key=value form of a connection string cannot be written there");
    return;
  }
  // Reached only after both checks of the string; the returns above leave the field empty, and no
  // connection is tried.
  report.database = s.clusterDatabase;
}

// Judged as start-up reads them: blanks removed.
void checkNumbersAndBaseUrls(const Settings& s, std::vector<std::string>& problems) {
  uint32_t value = 0;
  // Zero is accepted for retryMinutes but not for retryBaseSeconds. An empty value means the key
  // is not set and passes in both cases.
  if (!s.retryMinutes.empty() && !parseWholeNumber(s.retryMinutes, &value))
    problems.push_back(fmt::format("retryMinutes \"{}\" is not a whole number of minutes", s.retryMinutes));
  if (!s.retryBaseSeconds.empty() && !(parseWholeNumber(s.retryBaseSeconds, &value) && value > 0))
    problems.push_back(
        fmt::format("retryBaseSeconds \"{}\" is not a positive whole number of seconds", s.retryBaseSeconds));
  checkUrl("wecomApiUrl", s.wecomApiUrl, problems);
  checkUrl("ddApiUrl", s.ddApiUrl, problems);
}

}  // namespace

ConfigReport checkSettings(const SettingsTable& table) {
  ConfigReport report;
  // Both forms are needed: the table tells which keys were written, the Settings hold the values
  // the service would use.
  const Settings s = settingsFromTable(table);
  checkUnknownKeys(table, report.problems);
  for (const Channel& c : channelTable()) judgeChannel(c, table, s, report);
  judgeRoutes(table, s, report);
  judgeIntake(s, report);
  judgeSources(s, report.status, report.problems);
  judgeServerCheck(s, report);
  judgeProxy(s, report);
  judgeAdminPort(s, report);
  judgeCluster(s, report);
  checkUrl("fsWebhook", s.fsWebhook, report.problems);
  checkNumbersAndBaseUrls(s, report.problems);
  judgeMessages(s, report);
  return report;
}

ConfigReport checkConfigFile(const std::string& path) {
  // Opened here first, so that a missing file is reported as a problem
  // rather than as a log line of the reader.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ConfigReport report = checkSettings({});
    report.problems.insert(report.problems.begin(),
                           fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    return report;
  }
  // The descriptor served only to show that the file opens; initConfig gets the path and reads the
  // file on its own.
  close(fd);
  try {
    bool cut = false;
    ConfigReport report = checkSettings(initConfig(path, &cut));
    // A cut-off last line does not stop the judging: the settings that were read are reported in
    // full, and this problem is added behind the others.
    if (cut)
      report.problems.push_back(endsMidLineText(path) +
                                ": a reload refuses it (end the last line with "
                                "a line break)");
    return report;
  } catch (const std::exception& e) {
    // The exception left no report behind, so one is made from an empty table, and the reason goes
    // in front of whatever problems that table brings.
    ConfigReport report = checkSettings({});
    report.problems.insert(report.problems.begin(), e.what());
    return report;
  }
}

namespace {

// Whether libpq's reason for a failed connection is the server's refusal
// of these settings (the password, the role, the database, the host's
// entry), which a retry does not mend, rather than a server out of reach
// or busy for now.
bool refusedBySettings(const std::string& reason) {
  static const char* const kRefusals[] = {"authentication failed",   "does not exist",
                                          "no pg_hba.conf entry",    "no password supplied",
                                          "not permitted to log in", "permission denied for database"};
  // A reason that contains none of these phrases is taken as a server out of reach, which adds a
  // status line and leaves the exit code alone.
  for (const char* refusal : kRefusals)
    if (reason.find(refusal) != std::string::npos) return true;
  return false;
}

}  // namespace

void probeClusterDatabase(const std::string& uri, ConfigReport& report) {
  std::string err;
  std::unique_ptr<PgConnection> db = PgConnection::open(uri, &err);
  if (!db && refusedBySettings(err)) {
    report.problems.push_back("the cluster database refuses this relay: " + err);
    return;
  }
  if (!db) {
    report.status.push_back("cluster database: unreachable: " + err);
    return;
  }
  int version = 0;
  // A server that answers but whose version cannot be read is likewise a matter of status, not a
  // problem.
  if (!clusterSchemaVersion(*db, &version, &err)) {
    report.status.push_back("cluster database: reachable, its schema version cannot be read: " + err);
    return;
  }
  report.status.push_back(fmt::format("cluster database: reachable, schema version {} (this build's: {})",
                                      version, kClusterSchemaVersion));
  // Only a newer schema is a problem. An older one shows in the status line above, where both
  // numbers stand side by side.
  if (version > kClusterSchemaVersion)
    report.problems.push_back(
        fmt::format("the cluster database holds schema version {}, newer than this build's {}: this relay "
                    "would not use it",
                    version, kClusterSchemaVersion));
}

int runCheckConfig(const std::string& path) {
  ConfigReport report = checkConfigFile(path);
  // Must come before the printing, because the probe appends to the same two lists.
  if (!report.database.empty()) probeClusterDatabase(report.database, report);
  for (const std::string& line : report.status) fmt::print("{}\n", line);
  for (const std::string& problem : report.problems) fmt::print("problem: {}\n", problem);
  // The exit code follows the problems alone: warnings and an unreachable database, which are
  // status lines, still end in 0.
  if (report.problems.empty()) {
    fmt::print("no problems found in {}\n", path);
    return 0;
  }
  fmt::print("{} problem{} found in {}\n", report.problems.size(), report.problems.size() == 1 ? "" : "s",
             path);
  return 1;
}

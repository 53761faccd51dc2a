// The settings file "./config/application.properties" and the process-wide
// settings record read from it once at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The settings, one string each; a missing key reads as empty. Written
// once by start-up before any other thread runs, read-only afterwards.
struct Settings {
  std::string msgPort;
  // The admin port (health, readiness, metrics): off while empty; it
  // listens on adminAddress, 127.0.0.1 when that is empty.
  std::string adminPort;
  std::string adminAddress;
  std::string cropID;
  std::string secret;
  std::string appID;
  std::string userID;
  std::string qywxAccessToken;
  std::string ddAccessToken;
  std::string ddSecret;
  std::string fsTitle;
  std::string fsWebhook;
  std::string fsSecret;
  std::string smtpHost;
  std::string smtpPort;
  std::string smtpUsername;
  std::string smtpPassword;
  std::string smtpToUser;
  std::string mailTitlePrefix;
  std::string mailContentSuffix;
  std::string serverUrl;
  std::string httpProxyUrl;
  std::string serverCheckTask;
  std::string warnScript;
  // Base URLs of the WeCom and DingTalk APIs; empty means the public hosts.
  std::string wecomApiUrl;
  std::string ddApiUrl;
  // Retries of deliveries that failed for now: how many minutes after the
  // first attempt (empty or 0: none), and, an advanced setting, the wait
  // before the first retry in seconds (empty: 5).
  std::string retryMinutes;
  std::string retryBaseSeconds;
};

// The process-wide settings record.
extern Settings settings;

using SettingsTable = std::map<std::string, std::string>;

// Reads the key=value lines of `path`. A file that cannot be opened is
// logged and gives an empty table; a read failure after opening throws
// std::runtime_error, which ends start-up.
SettingsTable initConfig(const std::string& path);

// Builds the settings record from the table: each key in the order of the
// key table, with blanks removed from every value but mailTitlePrefix and
// warnScript.
Settings settingsFromTable(const SettingsTable& table);

// Every key the settings file may hold, in one table: the keys of the
// record above and those read beside it (signing secrets, API base URLs,
// the retry interval). Any other key is a mistake.
const std::vector<std::string_view>& knownSettingKeys();

// Reads a setting that counts something (minutes, seconds): decimal digits
// alone, leading zeros allowed, at most 4294967295. The service and the
// settings check both read numbers with it, so that they agree on every
// value.
bool parseWholeNumber(std::string_view text, uint32_t* value);

// Trims the Unicode White_Space set from both ends of UTF-8 text.
std::string_view trimWhiteSpace(std::string_view text);

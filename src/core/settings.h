// The settings file "./config/application.properties" and the process-wide
// settings record read from it at start-up and again at each reload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The settings, one string each; a missing key reads as empty. A record in
// force is never changed: a reload installs a new one.
struct Settings {
  std::string msgPort;
  // The admin port (health, readiness, metrics): off while empty; it
  // listens on adminAddress, 127.0.0.1 when that is empty.
  std::string adminPort;
  std::string adminAddress;
  // With it set, the console's API asks every request for this token.
  std::string adminToken;
  // Further names the console answers to (","-separated), beside its
  // addresses, localhost and the machine's host name.
  std::string adminHosts;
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
  // Routes and mentions. "unmatched": the default destinations receive only
  // the alerts that reached no named destination; empty: every alert.
  std::string defaultRoute;
  // Who a robot's message mentions: DingTalk phone numbers, "no" to
  // mention nobody instead of everyone, WeCom robot phone numbers (or
  // "@all"), Feishu open ids (or "all"); and the warnLevel values whose
  // alerts mention at all (empty: every alert).
  std::string ddAtMobiles;
  std::string ddAtAll;
  std::string qywxMentionedMobiles;
  std::string fsAtUserIds;
  std::string mentionLevels;
  // Several relays in one cluster: the libpq URI of the database they share
  // (empty: this relay stands alone), and this relay's name in it (empty:
  // host name and process id).
  std::string clusterDatabase;
  std::string clusterNode;
  // The most connections this relay opens to that database (empty: 16).
  std::string clusterPoolSize;
  // The alert sources (Alertmanager, Grafana): the label that names an
  // alert's groups (empty: none) and the one that names its level (empty:
  // "severity"); the token both paths need and the secret Grafana signs
  // with (empty: none).
  std::string sourceGroupsLabel;
  std::string sourceLevelLabel;
  std::string sourceToken;
  std::string grafanaSigningSecret;
  // Message formats and templates. Per kind "text" (empty: today's
  // documents) or "rich"; the Feishu header colour of each level
  // ("critical:red,warning:orange"); the Mustache file a message is
  // rendered from (empty: the built-in one). `messageTemplates` holds the
  // text of each template file the keys name, path to text, read when the
  // settings were loaded.
  std::string ddFormat;
  std::string fsFormat;
  std::string qywxFormat;
  std::string appFormat;
  std::string mailFormat;
  std::string levelColours;
  std::string messageTemplate;
  std::map<std::string, std::string> messageTemplates;
  // The keys with a destination's name after a dot ("ddAccessToken.db",
  // "groups.db"), as read, for the keys that may carry one and the names
  // that are well formed.
  std::map<std::string, std::string> named;
};

// The process-wide settings: one immutable record behind one pointer.
// Start-up installs the first; a reload installs a new one whole. Whoever
// works on an alert (the intake, a server check, a test send, a retry
// attempt) takes the record once and keeps it to the alert's end, so that
// one alert never mixes two settings files. Safe from any thread.
using SettingsSnapshot = std::shared_ptr<const Settings>;
SettingsSnapshot currentSettings();
void installSettings(Settings s);

using SettingsTable = std::map<std::string, std::string>;

// Reads the key=value lines of `path`. A file that cannot be opened is
// logged and gives an empty table; a read failure after opening throws
// std::runtime_error, which ends start-up.
// With `cut`, also tells whether the file ends in the middle of a line
// (endsMidLine).
SettingsTable initConfig(const std::string& path, bool* cut = nullptr);

// Reads the key=value lines of `path` as initConfig does, into `*table`;
// false, with why in `*err` and nothing logged, when the file cannot be
// opened or read.
bool readConfig(const std::string& path, SettingsTable* table, std::string* err, bool* cut = nullptr);

// Whether `text` ends inside a line: its last line has no line end and
// holds more than white space, as a save cut short leaves a file.
bool endsMidLine(std::string_view text);

// "PATH ends in the middle of a line, ...": the start of the line that
// says so.
std::string endsMidLineText(const std::string& path);

// How a value is taken from the file: as read (its ends trimmed), or with
// every blank removed.
enum class Trim { Ends, Blanks };

// One key the settings file may hold: where its value goes in the record
// (null for a key that exists only with a name), how it is trimmed, and
// whether it may carry a destination's name after a dot.
struct SettingKey {
  std::string_view key;
  std::string Settings::*field;
  Trim trim;
  bool nameable;
};

// Every key of the settings file, in one table. Any other key is a mistake.
const std::vector<SettingKey>& settingKeys();

// The entry of `key` (without a name), or null.
const SettingKey* settingKey(std::string_view key);

// The names of settingKeys(), in its order.
const std::vector<std::string_view>& knownSettingKeys();

// Builds the settings record from the table, each value trimmed as its key
// says: blanks removed from every value but mailTitlePrefix and warnScript.
// A key with a destination's name goes to `named` when its key may carry
// one and the name is well formed.
Settings settingsFromTable(const SettingsTable& table);

// A key with a name split at its first dot: "ddAccessToken.db" gives
// "ddAccessToken" and "db". False for a key without a dot.
bool splitNamedKey(std::string_view key, std::string_view* base, std::string_view* name);

// The value of `base`.`name` in `s`, empty when it is not set.
std::string namedSetting(const Settings& s, std::string_view base, std::string_view name);

// A destination's name: 1 to 32 letters, digits, "_" and "-".
bool validDestinationName(std::string_view name);

// Reads a setting that counts something (minutes, seconds): decimal digits
// alone, leading zeros allowed, at most 4294967295. The service and the
// settings check both read numbers with it, so that they agree on every
// value.
bool parseWholeNumber(std::string_view text, uint32_t* value);

// Trims the Unicode White_Space set from both ends of UTF-8 text.
std::string_view trimWhiteSpace(std::string_view text);

#include "service/reload.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "channels/channel_table.h"
#include "channels/destination.h"
#include "channels/message_template.h"
#include "channels/robot_signing.h"
#include "common/log.h"
#include "common/threads.h"
#include "core/settings.h"
#include "delivery/deliveries.h"
#include "delivery/retry.h"
#include "service/check_config.h"
#include "service/console.h"
#include "service/console_alerts.h"
#include "service/startup.h"
#include "transport/io_threads.h"

namespace {

// One reload at a time: each reads, judges and installs as a whole.
std::mutex reloading;
std::atomic<bool> reloadsOpen{false};

// Keeps in `next` the values of the keys that change at the next start,
// with one line for each that the file changes.
void keepNextStartKeys(const Settings& inForce, Settings& next) {
  for (std::string_view key : kNextStartKeys) {
    const SettingKey* entry = settingKey(key);
    if (entry == nullptr || entry->field == nullptr) continue;
    if (next.*(entry->field) == inForce.*(entry->field)) continue;
    logLine(fmt::format("{} changes at the next start", key));
    next.*(entry->field) = inForce.*(entry->field);
  }
}

// Retries switched on or off wait for the next start: the retry keys keep
// their values then, with one line. Changed while retries stay on, they
// apply.
void keepRetriesSwitch(const Settings& inForce, Settings& next) {
  std::vector<std::string> ignored;
  if (retryPolicyFromSettings(inForce, &ignored).on() == retryPolicyFromSettings(next, &ignored).on()) return;
  logLine("retryMinutes changes at the next start");
  next.retryMinutes = inForce.retryMinutes;
  next.retryBaseSeconds = inForce.retryBaseSeconds;
}

// A reload may switch every destination off; it is then said plainly.
void warnOfAllOff(const Settings& inForce, const Settings& next) {
  if (destinationsOf(inForce, channelTable()).empty() || !destinationsOf(next, channelTable()).empty())
    return;
  logLine("warning: the reloaded settings switch every destination off: alerts reach nobody");
}

ReloadOutcome notReloaded(std::vector<std::string> problems) {
  logLine("settings not reloaded: " + problems.front());
  return {false, std::move(problems)};
}

// The signal's reload, away from the loop: it reads a file.
void reloadOnItsThread() {
  std::string err;
  if (!startDetachedThread([] { reloadSettings(kSettingsFile); }, &err))
    logLine("settings not reloaded: cannot start a thread for it: " + err);
}

void awaitSignal(boost::asio::signal_set& set) {
  set.async_wait([&set](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (reloadsOpen.load())
      reloadOnItsThread();
    else
      logLine("settings not reloaded: the service is still starting");
    awaitSignal(set);
  });
}

}  // namespace

ReloadOutcome reloadSettings(const std::string& path) {
  std::lock_guard<std::mutex> lock(reloading);
  SettingsTable table;
  std::string err;
  bool cut = false;
  if (!readConfig(path, &table, &err, &cut)) return notReloaded({err});
  if (table.empty()) return notReloaded({path + " holds no keys: an empty or cut file is kept out"});
  if (cut)
    return notReloaded(
        {endsMidLineText(path) + ": the settings in force are kept (end the last line with a line break)"});
  ConfigReport report = checkSettings(table);
  if (!report.problems.empty()) return notReloaded(std::move(report.problems));
  Settings next = settingsFromTable(table);
  if (!readMessageTemplates(&next, &err)) return notReloaded({err});
  keepNextStartKeys(*currentSettings(), next);
  keepRetriesSwitch(*currentSettings(), next);
  if (!currentSettings()->adminToken.empty() && next.adminToken.empty() && consoleOnOtherHosts(next))
    return notReloaded({"adminToken would be dropped while the console answers other hosts"});
  warnOfAllOff(*currentSettings(), next);
  // The lanes first: an alert with the new settings finds its lane.
  followDestinations(next);
  installSettings(std::move(next));
  setSettingsLoaded(epochMillis());
  logLine("settings reloaded");
  if (std::string warning = openConsoleWarning(*currentSettings()); !warning.empty()) logLine(warning);
  return {true, {}};
}

// The set is made and armed on its loop's own thread, as everything
// registered with a loop is.
void watchReloadSignal(IoThreads& io) {
  std::promise<std::string> armed;
  boost::asio::io_context& loop = io.first();
  boost::asio::post(loop, [&armed, &loop] {
    try {
      auto* set = new boost::asio::signal_set(loop, SIGHUP);
      awaitSignal(*set);
      armed.set_value({});
    } catch (const std::exception& e) {
      armed.set_value(e.what());
    }
  });
  const std::string err = armed.get_future().get();
  if (!err.empty()) throw std::runtime_error("cannot catch SIGHUP: " + err);
}

void openReloads() { reloadsOpen.store(true); }

HttpAnswer reloadAnswer() {
  const ReloadOutcome outcome = reloadSettings(kSettingsFile);
  if (outcome.reloaded) return jsonAnswer(200, nlohmann::json{{"reloaded", true}});
  return jsonAnswer(400, nlohmann::json{{"reloaded", false}, {"problems", outcome.problems}});
}

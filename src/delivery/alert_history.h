// The recent alerts: for each of the last alerts that reached the fan-out,
// its fields and what became of it at each destination, newest first, for
// the console. Bounded: at most `capacity` alerts, each text cut at
// `textLimit` bytes on a character boundary (the other fields and the
// reasons at a smaller bound), so the history holds a few MiB however
// large the alerts. Memory only: a restart starts it empty.
//
// Every alert gets an id that no earlier run of the process gave (the
// start time is part of it): the spool keeps the id with each pending
// delivery, and a retry updates the entry of its alert while the entry is
// still in the history; an id from an earlier run, or one that fell out,
// is ignored. Safe to call from any thread.
//
// In a cluster the history also hands every change to a sink, which shares
// it with the other relays (delivery/shared_history.h), and each id holds
// a number made from the relay's name, so that no two relays give one id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/channel_table.h"
#include "channels/robot_signing.h"
#include "core/alert.h"
#include "core/source_message.h"

// What became of one delivery, by the names the metrics use.
enum class HistoryOutcome {
  Delivered,     // the platform took it
  FailedForNow,  // it failed and is not tried again
  Refused,       // the platform will never take it
  HeldBack,      // not called: it waits for its robot's allowance
  PendingRetry,  // it failed for now and waits in the spool
  GivenUp,       // the spool gave it up
};

// "delivered", "failed_for_now", "refused", "held_back", "pending_retry",
// "given_up".
std::string_view historyOutcomeName(HistoryOutcome outcome);

// The outcome of one attempt as the history names it.
HistoryOutcome historyOutcomeOf(Outcome outcome);

struct HistoryDelivery {
  std::string kind;  // the channel kind
  std::string name;  // the destination's name; empty for the default one
  HistoryOutcome outcome = HistoryOutcome::Delivered;
  int attempts = 0;
  std::string reason;
  std::string sentBy;  // in a cluster's shared history: the relay that sent it
};

struct HistoryEntry {
  std::string id;
  int64_t received = 0;  // ms since the epoch
  std::string content;   // at most the text limit
  bool truncated = false;
  std::string toUser;
  std::string groups;
  std::string warnLevel;
  std::string silencedBy;  // the silence's id; empty when none
  // A message of an alert source: the source ("alertmanager", "grafana")
  // and the labels of each of its alerts (at most a bounded number);
  // empty for the monitoring server's alerts.
  std::string source;
  std::vector<LabelList> labels;
  std::vector<HistoryDelivery> deliveries;
  std::string takenBy;  // in a cluster's shared history: the relay that took it
};

// Where a history hands its changes, in the order they happen; called
// under the history's lock, so each call must be quick and never call the
// history back.
class HistorySink {
 public:
  virtual ~HistorySink() = default;
  // An alert entered the history (without deliveries yet).
  virtual void added(const HistoryEntry& entry) = 0;
  // The delivery of the alert `id` is now `delivery`, as of `at` (ms since
  // the epoch); the alert may be one this history no longer holds or
  // never held.
  virtual void delivered(std::string_view id, const HistoryDelivery& delivery, int64_t at) = 0;
  // The alert `id` was held back by the silence `silenceId`.
  virtual void silenced(std::string_view id, std::string_view silenceId) = 0;
};

// The latest outcome of one destination, and when it came.
struct LastOutcome {
  HistoryOutcome outcome = HistoryOutcome::Delivered;
  int64_t at = 0;  // ms since the epoch
};

class AlertHistory {
 public:
  // Milliseconds since the epoch.
  using Clock = int64_t (*)();

  static constexpr size_t kCapacity = 1000;
  static constexpr size_t kTextLimit = 4096;

  AlertHistory(size_t capacity = kCapacity, size_t textLimit = kTextLimit, Clock clock = epochMillis);
  AlertHistory(const AlertHistory&) = delete;
  AlertHistory& operator=(const AlertHistory&) = delete;

  // Adds `alert`, received now, the oldest leaving when the history is
  // full; returns its id.
  std::string add(const ResDataSlice& alert);

  // The outcomes of the alert's fan-out, one delivery per result: a
  // destination that was not called is held back.
  void recordFanOut(std::string_view id, const std::vector<ChannelResult>& results);

  // Sets the delivery of `kind` and `name` of the alert `id`, adding it
  // when the alert has none yet. The destination's latest outcome follows,
  // whether or not the alert is still in the history.
  void update(std::string_view id, std::string_view kind, std::string_view name, HistoryOutcome outcome,
              int attempts, std::string_view reason);

  // Marks the alert `id` as silenced by the silence `silenceId`.
  void markSilenced(std::string_view id, std::string_view silenceId);

  // At most `limit` entries, the newest first.
  std::vector<HistoryEntry> newest(size_t limit) const;
  // Calls `visit` with each of them in place, under the history's lock: a
  // listing of the whole history copies no entry.
  void visitNewest(size_t limit, const std::function<void(const HistoryEntry&)>& visit) const;

  // The latest outcome of each destination that had one, by (kind, name).
  std::map<std::pair<std::string, std::string>, LastOutcome> lastOutcomes() const;

  // From now on every change goes to `sink` too, and the ids of new alerts
  // carry the number of `node`. Set once, before the first alert.
  void shareWith(HistorySink* sink, std::string_view node);

 private:
  HistoryEntry* find(std::string_view id);
  void noteLast(std::string_view kind, std::string_view name, HistoryOutcome outcome, int64_t at);
  int64_t now() const;

  const size_t capacity_;
  const size_t textLimit_;
  const Clock clock_;
  const int64_t started_;     // the start of this run, so ids never repeat across runs
  mutable std::mutex mutex_;  // guards everything below
  std::string idPrefix_;      // what every id begins with
  HistorySink* sink_ = nullptr;
  std::deque<HistoryEntry> entries_;  // the oldest first
  uint64_t nextSequence_ = 1;
  std::map<std::pair<std::string, std::string>, LastOutcome> last_;
};

// The process's history, which the fan-out and the spool fill and the
// console reads; made at first use, never destroyed.
AlertHistory& alertHistory();

/*
 * Keeps recent alerts and their deliveries in memory and passes each change on to an optional
 * sink. add() stores a shortened copy and returns its id, by which recordFanOut(), update() and
 * markSilenced() find the entry later. The entry may have been dropped for room by then, so these
 * calls tell the sink whether or not it is found. One mutex guards the entries, the last outcomes,
 * the id prefix and the sink, which is therefore called with the lock held and must not call back
 * into the history.
 */
#include "delivery/alert_history.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "common/text.h"

namespace {

// The bound of the short fields (recipient, groups, level) and of a
// delivery's reason.
constexpr size_t kFieldLimit = 1024;

std::string cut(std::string_view text, size_t limit) { return std::string(utf8Prefix(text, limit)); }

HistoryDelivery deliveryOf(const ChannelResult& result) {
  HistoryDelivery d;
  d.kind = std::string(result.name);
  d.name = result.destination;
  // A channel that was not called has no outcome of its own and is recorded as held back with 0
  // attempts.
  d.outcome = result.called ? historyOutcomeOf(result.delivery.outcome) : HistoryOutcome::HeldBack;
  d.attempts = result.called ? 1 : 0;
  d.reason = cut(result.delivery.reason, kFieldLimit);
  return d;
}

// Builds a delivery complete in itself for the sink, since update() may find no entry to take it
// from.
HistoryDelivery updated(std::string_view kind, std::string_view name, HistoryOutcome outcome, int attempts,
                        std::string_view reason) {
  HistoryDelivery d;
  d.kind = std::string(kind);
  d.name = std::string(name);
  d.outcome = outcome;
  d.attempts = attempts;
  d.reason = cut(reason, kFieldLimit);
  return d;
}

// A number for the relay's name (FNV-1a): ids stay digits and "-", as the
// spool requires of them, and the names of a cluster's relays give
// different numbers.
uint32_t nodeNumber(std::string_view node) {
  uint32_t hash = 2166136261u;
  // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
  // change the number. The product wraps at 32 bits, as the hash requires.
  for (char c : node) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

}  // namespace

std::string_view historyOutcomeName(HistoryOutcome outcome) {
  switch (outcome) {
    case HistoryOutcome::Delivered: return "delivered";
    case HistoryOutcome::FailedForNow: return "failed_for_now";
    case HistoryOutcome::Refused: return "refused";
    case HistoryOutcome::HeldBack: return "held_back";
    case HistoryOutcome::PendingRetry: return "pending_retry";
    case HistoryOutcome::GivenUp: return "given_up";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case; this
  // line serves values outside the enumeration.
  return "refused";
}

HistoryOutcome historyOutcomeOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Delivered: return HistoryOutcome::Delivered;
    case Outcome::FailedForNow: return HistoryOutcome::FailedForNow;
    case Outcome::Refused: return HistoryOutcome::Refused;
  }
  return HistoryOutcome::Refused;
}

// Members are initialised in the order of their declaration, so started_ must be declared before
// idPrefix_, which reads it. The start time in the prefix tells apart the ids of runs begun at
// different times.
AlertHistory::AlertHistory(size_t capacity, size_t textLimit, Clock clock)
    : capacity_(capacity),
      textLimit_(textLimit),
      clock_(clock),
      started_(clock()),
      idPrefix_(fmt::format("{}-", started_)) {}

namespace {

// The alerts of a source's message the history keeps the labels of.
constexpr size_t kLabelledAlerts = 50;

void addSource(const SourceMessage& m, HistoryEntry* entry) {
  entry->source = m.source;
  for (const auto* list : {&m.firing, &m.resolved})
    for (const SourceAlert& a : *list) {
      // The limit covers both lists together and firing alerts go first: with 45 firing and 10
      // resolved, the labels of five resolved ones are kept.
      if (entry->labels.size() >= kLabelledAlerts) return;
      LabelList labels;
      for (const auto& [name, value] : a.labels)
        labels.emplace_back(cut(name, kFieldLimit), cut(value, kFieldLimit));
      entry->labels.push_back(std::move(labels));
    }
}

}  // namespace

int64_t AlertHistory::now() const { return clock_(); }

std::string AlertHistory::add(const ResDataSlice& alert) {
  HistoryEntry entry;
  entry.received = now();
  entry.content = cut(alert.content, textLimit_);
  entry.truncated = entry.content.size() < alert.content.size();
  entry.toUser = cut(alert.toUser, kFieldLimit);
  entry.groups = cut(alert.groups, kFieldLimit);
  entry.warnLevel = cut(alert.warnLevel, kFieldLimit);
  if (alert.source) addSource(*alert.source, &entry);
  // The entry is filled before locking, so copying the texts does not hold up other threads. The
  // id is given under the lock, which keeps the sequence unique.
  std::lock_guard<std::mutex> lock(mutex_);
  entry.id = idPrefix_ + std::to_string(nextSequence_++);
  // The sink must be told after the id is set and before the entry is moved from below.
  if (sink_) sink_->added(entry);
  // With a capacity of 3 and three entries stored, the fourth pushes out the first.
  if (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(std::move(entry));
  return entries_.back().id;
}

// The caller must hold mutex_, and may use the pointer only while it does: a later add() can drop
// the entry.
HistoryEntry* AlertHistory::find(std::string_view id) {
  // The newest are the likeliest to be asked for.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

// The caller must hold mutex_. A new outcome replaces the one before it for the same kind and
// name.
void AlertHistory::noteLast(std::string_view kind, std::string_view name, HistoryOutcome outcome,
                            int64_t at) {
  last_[{std::string(kind), std::string(name)}] = {outcome, at};
}

void AlertHistory::recordFanOut(std::string_view id, const std::vector<ChannelResult>& results) {
  const int64_t at = now();
  std::lock_guard<std::mutex> lock(mutex_);
  HistoryEntry* entry = find(id);
  for (const ChannelResult& result : results) {
    HistoryDelivery d = deliveryOf(result);
    noteLast(d.kind, d.name, d.outcome, at);
    if (sink_) sink_->delivered(id, d, at);
    // Moved last, because noteLast() and the sink still read `d`.
    if (entry) entry->deliveries.push_back(std::move(d));
  }
}

void AlertHistory::update(std::string_view id, std::string_view kind, std::string_view name,
                          HistoryOutcome outcome, int attempts, std::string_view reason) {
  const int64_t at = now();
  std::lock_guard<std::mutex> lock(mutex_);
  noteLast(kind, name, outcome, at);
  if (sink_) sink_->delivered(id, updated(kind, name, outcome, attempts, reason), at);
  HistoryEntry* entry = find(id);
  if (entry == nullptr) return;
  // Kind and name identify a delivery, so a retry overwrites its row: one with 1 attempt that
  // failed for now becomes delivered with 2 when the caller passes those. `attempts` is the total,
  // not an increment.
  auto same = [&](const HistoryDelivery& d) { return d.kind == kind && d.name == name; };
  auto it = std::find_if(entry->deliveries.begin(), entry->deliveries.end(), same);
  if (it == entry->deliveries.end()) {
    HistoryDelivery added;
    added.kind = std::string(kind);
    added.name = std::string(name);
    entry->deliveries.push_back(std::move(added));
    it = std::prev(entry->deliveries.end());
  }
  it->outcome = outcome;
  it->attempts = attempts;
  it->reason = cut(reason, kFieldLimit);
}

void AlertHistory::markSilenced(std::string_view id, std::string_view silenceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sink_) sink_->silenced(id, cut(silenceId, kFieldLimit));
  if (HistoryEntry* entry = find(id)) entry->silencedBy = cut(silenceId, kFieldLimit);
}

std::vector<HistoryEntry> AlertHistory::newest(size_t limit) const {
  std::vector<HistoryEntry> out;
  visitNewest(limit, [&out](const HistoryEntry& entry) { out.push_back(entry); });
  return out;
}

// `visit` runs under the lock, so it must be short and must not call a locking method of this
// history, which would deadlock.
void AlertHistory::visitNewest(size_t limit, const std::function<void(const HistoryEntry&)>& visit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = std::min(limit, entries_.size());
  for (auto it = entries_.rbegin(); it != entries_.rbegin() + static_cast<long>(n); ++it) visit(*it);
}

std::map<std::pair<std::string, std::string>, LastOutcome> AlertHistory::lastOutcomes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

// Entries added earlier keep their shorter ids and are not passed on, so this belongs before the
// first add(). The sink is not owned and must outlive its use here.
void AlertHistory::shareWith(HistorySink* sink, std::string_view node) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
  idPrefix_ = fmt::format("{}-{}-", nodeNumber(node), started_);
}

AlertHistory& alertHistory() {
  // Created on first use and never deleted, so threads still running at exit do not meet a
  // destroyed history.
  static AlertHistory* history = new AlertHistory();
  return *history;
}

// The recent alerts of a cluster, which its relays share in the tables
// kestrix_alerts and kestrix_alert_deliveries so that the console of each
// lists the alerts of all.
//
// Each relay writes its own part: the alerts it takes (taken_by) and the
// outcomes of the deliveries it makes (sent_by), retries of other relays'
// alerts included. The writer never holds the intake up: the history hands
// each change to a bounded buffer, and a thread of the writer's own writes
// what gathered there every 200 ms in one transaction. What the buffer
// cannot take, and a batch the database does not take, is dropped with
// one line. After each batch that added alerts the writer keeps the newest
// `kept` alerts of the table and deletes the others with their deliveries.
//
// An alert's fields are kept as JSON in ASCII, whatever bytes they hold;
// the other texts (names, reasons) as valid UTF-8.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "delivery/alert_history.h"
#include "delivery/cluster_link.h"

class SharedHistoryWriter : public HistorySink {
 public:
  static constexpr size_t kKept = AlertHistory::kCapacity;
  // About the text that may wait for the next batch.
  static constexpr size_t kBufferBytes = 8 * 1024 * 1024;

  explicit SharedHistoryWriter(ClusterLink& link, size_t kept = kKept, size_t bufferBytes = kBufferBytes);
  // Stops the thread; what waits is not written.
  ~SharedHistoryWriter() override;
  SharedHistoryWriter(const SharedHistoryWriter&) = delete;
  SharedHistoryWriter& operator=(const SharedHistoryWriter&) = delete;

  // Writes every 200 ms on a thread of its own from now on.
  void start();

  // Writes what waits now. False with the reason when the batch was
  // dropped (and logged); true when it was written or nothing waited.
  bool flush(std::string* err);

  void added(const HistoryEntry& entry) override;
  void delivered(std::string_view id, const HistoryDelivery& delivery, int64_t at) override;
  void silenced(std::string_view id, std::string_view silenceId) override;

  struct Delivered {
    std::string alertId;
    HistoryDelivery delivery;
    int64_t at = 0;
  };
  struct Batch {
    std::vector<HistoryEntry> alerts;
    std::vector<Delivered> deliveries;
    std::vector<std::pair<std::string, std::string>> silenced;  // alert id, silence id
    size_t bytes = 0;
    bool empty() const { return alerts.empty() && deliveries.empty() && silenced.empty(); }
  };

 private:
  bool take(size_t bytes);
  void writeEvery200Ms();

  ClusterLink& link_;
  const size_t kept_;
  const size_t bufferBytes_;
  std::mutex mutex_;  // guards waiting_ and dropped_
  Batch waiting_;
  size_t dropped_ = 0;    // changes the buffer had no room for since the last batch
  std::mutex flushing_;   // one batch at a time
  std::mutex waitMutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
};

// The newest `limit` alerts of the cluster with their deliveries, newest
// first (by the time they were received), each naming the relay that took
// it and each delivery the relay that sent it. False with the reason.
bool readSharedAlerts(ClusterLink& link, size_t limit, std::vector<HistoryEntry>* entries, std::string* err);

// The latest outcome of each destination among the cluster's recent
// alerts, by (kind, name). False with the reason.
bool readSharedLastOutcomes(ClusterLink& link,
                            std::map<std::pair<std::string, std::string>, LastOutcome>* last,
                            std::string* err);

// Start-up in a cluster: the process's history (alertHistory()) shares its
// changes through a writer of its own from now on.
void startSharedHistory(ClusterLink& link);

// The silences of the cluster's database (table kestrix_silences), shared
// by every relay of the cluster. The list every alert is matched against
// stays in memory: it is read from the database every second and at once
// after a change made here, so that a silence added or ended through any
// relay holds on all of them within about a second and no alert waits for
// the database. While the database is away, a change fails with the reason
// and changes nothing, and alerts are matched against the last list read.
//
// Each silence is one row: its ID, its JSON in ASCII (silenceBody) and its
// end in ms since the epoch on the database's clock, as the relay that
// added it read it (the `clock` start-up gives). An ended silence is
// deleted; one that ended an hour ago is deleted by the next relay that
// adds one.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/cluster_link.h"
#include "delivery/silences.h"

class DatabaseSilences : public Silences {
 public:
  explicit DatabaseSilences(ClusterLink& link, Clock clock = {});
  // Stops the reading thread.
  ~DatabaseSilences() override;

  // Reads the list now, then every second on a thread of its own.
  void start();

  // Reads the list now. False with the reason; the last list stays.
  bool refresh(std::string* err);

  bool add(Silence* silence, std::chrono::minutes lasting, std::string* err) override;
  End end(const std::string& id, std::string* err) override;
  bool shared() const override { return true; }

 private:
  bool read(std::string* err);
  void readEverySecond();

  ClusterLink& link_;
  std::mutex waitMutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread reader_;
};

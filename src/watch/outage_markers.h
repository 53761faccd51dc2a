// The markers of the outage alerts: while one is held, the alert it stands
// for is not sent again. One interface, two stores: the process's expiring
// cache for a relay that stands alone, and the cluster's table
// kestrix_marks, shared by every relay, for a relay of a cluster.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ClusterLink;
class ExpiringCache;

class MarkerStore {
 public:
  virtual ~MarkerStore() = default;
  // Whether a marker `key` is held now.
  virtual bool held(const std::string& key) = 0;
  // Takes the marker `key` for the store's lifetime when none is held now;
  // true when this call took it, and so its caller sends.
  virtual bool take(const std::string& key) = 0;
};

// The markers in an expiring cache, whose expiry is their lifetime. A look-up
// and a take are separate steps: two takes at once may both succeed.
class CachedMarkers : public MarkerStore {
 public:
  explicit CachedMarkers(ExpiringCache& cache) : cache_(cache) {}
  bool held(const std::string& key) override;
  bool take(const std::string& key) override;

 private:
  ExpiringCache& cache_;
};

// The markers in kestrix_marks: a take is one test-and-set in the database,
// so of all the relays that take a marker at once, one gets it. A marker's
// end is in ms since the epoch on the clock `clock` reads: the database's,
// as every relay of the cluster reads it. Each take this relay makes is
// kept in `local` too (a cache whose expiry is `lifetime`), and when the
// database cannot be reached the markers are those of `local` alone: the
// relay then sends at most once per lifetime by itself.
class DatabaseMarkers : public MarkerStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  DatabaseMarkers(
      ClusterLink& link, ExpiringCache& local, std::chrono::seconds lifetime,
      Clock clock = [] { return std::chrono::system_clock::now(); });
  bool held(const std::string& key) override;
  bool take(const std::string& key) override;

 private:
  int64_t nowMillis() const;
  void noteFailure(const std::string& what, const std::string& err) const;

  ClusterLink& link_;
  ExpiringCache& local_;
  const std::chrono::seconds lifetime_;
  const Clock clock_;
};

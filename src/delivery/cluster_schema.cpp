#include "delivery/cluster_schema.h"

#include <string_view>
#include <vector>

#include "transport/pg_connection.h"

namespace {

// The advisory lock the migrations take turns under.
constexpr std::string_view kMigrationLock = "SELECT pg_advisory_xact_lock(7426500001)";

// Version 1: the pending deliveries, pacing, markers, silences and recent
// alerts. What comes from an alert is kept as bytes (any byte may be in
// it), or as JSON in ASCII. Every time the relays compare with each other
// follows the database's clock: leases, next attempts and pacing read it in
// the statements; first attempts, markers' and silences' ends and the
// alerts' arrival are ms since the epoch on it, as each relay reads it
// (its own clock plus the offset it measured).
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE kestrix_pending (
  id text PRIMARY KEY,
  channel text NOT NULL,
  destination text NOT NULL,
  content bytea NOT NULL,
  to_user bytea NOT NULL,
  warn_level bytea NOT NULL,
  history_id text NOT NULL,
  attempts integer NOT NULL,
  first_attempt bigint NOT NULL,
  seq bigserial NOT NULL,
  next_at timestamptz NOT NULL,
  taken_by text NOT NULL,
  claimed_by text,
  lease_until timestamptz,
  done text,
  done_by text,
  done_at timestamptz
);
CREATE INDEX kestrix_pending_due ON kestrix_pending (channel, destination, next_at) WHERE done IS NULL;
CREATE INDEX kestrix_pending_order ON kestrix_pending (channel, destination, first_attempt, seq)
  WHERE done IS NULL;
CREATE INDEX kestrix_pending_done ON kestrix_pending (done_at) WHERE done IS NOT NULL;

CREATE TABLE kestrix_pace (
  id bigserial PRIMARY KEY,
  channel text NOT NULL,
  destination text NOT NULL,
  began_at timestamptz NOT NULL,
  ended_at timestamptz
);
CREATE INDEX kestrix_pace_of ON kestrix_pace (channel, destination, began_at);

-- A place in every pacing window of a robot, or null. A send under way
-- counts as ending now; one whose relay never said it ended counts as
-- ending a minute after it began (no send lasts five). With check_due, a robot that has
-- deliveries of its own due gets no place: they go first.
CREATE FUNCTION kestrix_take_pace(p_channel text, p_destination text, p_windows_ms integer[],
                                  p_counts integer[], p_check_due boolean) RETURNS bigint AS $$
DECLARE
  t timestamptz;
  i integer;
  n bigint;
  taken bigint;
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('kestrix pace ' || p_channel || '/' || p_destination));
  t := clock_timestamp();
  IF p_check_due AND EXISTS (
      SELECT 1 FROM kestrix_pending
      WHERE channel = p_channel AND destination = p_destination AND done IS NULL AND next_at <= t) THEN
    RETURN NULL;
  END IF;
  DELETE FROM kestrix_pace WHERE channel = p_channel AND destination = p_destination
    AND began_at < t - interval '1 hour';
  FOR i IN 1 .. coalesce(array_length(p_windows_ms, 1), 0) LOOP
    SELECT count(*) INTO n FROM kestrix_pace
    WHERE channel = p_channel AND destination = p_destination
      AND began_at > t - interval '5 minutes' - p_windows_ms[i] * interval '1 millisecond'
      AND coalesce(ended_at, least(t, began_at + interval '60 seconds'))
          > t - p_windows_ms[i] * interval '1 millisecond';
    IF n >= p_counts[i] THEN
      RETURN NULL;
    END IF;
  END LOOP;
  INSERT INTO kestrix_pace (channel, destination, began_at)
    VALUES (p_channel, p_destination, t) RETURNING id INTO taken;
  RETURN taken;
END
$$ LANGUAGE plpgsql;

CREATE TABLE kestrix_marks (
  key text PRIMARY KEY,
  value text NOT NULL,
  until_ms bigint NOT NULL
);

CREATE TABLE kestrix_silences (
  id text PRIMARY KEY,
  body text NOT NULL,
  ends_ms bigint NOT NULL,
  seq bigserial NOT NULL
);

CREATE TABLE kestrix_alerts (
  id text PRIMARY KEY,
  received bigint NOT NULL,
  taken_by text NOT NULL,
  body text NOT NULL,
  silenced_by text NOT NULL DEFAULT '',
  seq bigserial NOT NULL
);
CREATE INDEX kestrix_alerts_newest ON kestrix_alerts (seq DESC);

CREATE TABLE kestrix_alert_deliveries (
  alert_id text NOT NULL,
  kind text NOT NULL,
  name text NOT NULL,
  outcome text NOT NULL,
  attempts integer NOT NULL,
  reason text NOT NULL,
  sent_by text NOT NULL,
  at bigint NOT NULL,
  seq bigserial NOT NULL,
  PRIMARY KEY (alert_id, kind, name)
);
)sql";

// Version 2: the leases of the work one relay at a time does (the server
// check, "server-check"), each held by one relay until its end on the
// database's clock, or until the session it was taken in ends.
constexpr std::string_view kVersion2 = R"sql(
CREATE TABLE kestrix_leases (
  name text PRIMARY KEY,
  holder text NOT NULL,
  holder_pid integer NOT NULL,
  lease_until timestamptz NOT NULL
);
)sql";

// Version 3: the message of an alert source a pending delivery came from
// (spool_file.h: encodeSourceMessage, as bytes), so that a retry renders the
// document of the first attempt; null for any other alert.
constexpr std::string_view kVersion3 = R"sql(
ALTER TABLE kestrix_pending ADD COLUMN source bytea;
)sql";

// Each version's step, in order: steps[i] brings version i to i + 1.
const std::vector<std::string_view>& steps() {
  static const std::vector<std::string_view> all = {kVersion1, kVersion2, kVersion3};
  return all;
}

bool readVersion(PgConnection& db, int* version, std::string* err) {
  PgRows rows;
  if (!db.exec("SELECT to_regclass('kestrix_schema') IS NOT NULL", {}, &rows, err)) return false;
  *version = 0;
  if (rows.at(0, 0) != "t") return true;
  if (!db.exec("SELECT coalesce(max(version), 0) FROM kestrix_schema", {}, &rows, err)) return false;
  *version = std::stoi(rows.at(0, 0));
  return true;
}

bool applySteps(PgConnection& db, int* version, std::string* err) {
  if (!db.exec(kMigrationLock, err)) return false;
  if (!db.exec("CREATE TABLE IF NOT EXISTS kestrix_schema (version integer NOT NULL)", err)) return false;
  if (!readVersion(db, version, err)) return false;
  if (*version > kClusterSchemaVersion) {
    *err = "the database holds schema version " + std::to_string(*version) + ", newer than this relay's " +
           std::to_string(kClusterSchemaVersion);
    return false;
  }
  for (int v = *version; v < kClusterSchemaVersion; ++v)
    if (!db.script(steps()[static_cast<size_t>(v)], err)) return false;
  if (*version == kClusterSchemaVersion) return true;
  if (!db.exec("DELETE FROM kestrix_schema", err)) return false;
  if (!db.exec("INSERT INTO kestrix_schema (version) VALUES ($1)", {std::to_string(kClusterSchemaVersion)},
               nullptr, err))
    return false;
  *version = kClusterSchemaVersion;
  return true;
}

}  // namespace

bool migrateClusterSchema(PgConnection& db, int* version, std::string* err) {
  if (!db.exec("BEGIN", err)) return false;
  if (applySteps(db, version, err)) return db.exec("COMMIT", err);
  std::string ignored;
  db.exec("ROLLBACK", &ignored);
  return false;
}

bool clusterSchemaVersion(PgConnection& db, int* version, std::string* err) {
  return readVersion(db, version, err);
}

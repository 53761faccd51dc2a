// The tables the relays of a cluster share, and their versions. The first
// relay to start creates them; a later version adds its steps at the next
// start. Relays that start together take turns under an advisory lock, so
// each step runs once.
//
//   kestrix_schema            the version in force
//   kestrix_pending           pending deliveries (with an alert source's
//                             message), their leases and, once done, a
//                             tombstone that keeps a move from the local
//                             spool from sending one twice
//   kestrix_pace              the robots' sends, for cluster-wide pacing
//   kestrix_marks             shared markers with an end (outage alerts)
//   kestrix_silences          the silences
//   kestrix_alerts            the recent alerts, and what became of each
//   kestrix_alert_deliveries  delivery
//   kestrix_leases            who does the work of one relay at a time
//                             (the server check), and until when
#pragma once

#include <string>

class PgConnection;

// The version this build writes and reads.
inline constexpr int kClusterSchemaVersion = 3;

// Brings the schema of `db` to kClusterSchemaVersion, in one transaction
// under the advisory lock; `*version` is the version in force after it.
// False with the reason, or when the database holds a later version than
// this build knows.
bool migrateClusterSchema(PgConnection& db, int* version, std::string* err);

// The version the database holds, 0 before the first start; nothing
// changes.
bool clusterSchemaVersion(PgConnection& db, int* version, std::string* err);

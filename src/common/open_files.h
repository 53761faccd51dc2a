// The process's limit on open descriptors. Every connection, idle or not,
// and every outbound request holds one; the soft limit a service manager
// leaves (often 1024) is too small for a crowd of them, while the hard
// limit is what the administrator allows.
#pragma once

#include <string>

// Raises the soft limit on open descriptors to the hard one. Returns false
// with the reason in `err` when the system refuses; `*before` and `*after`
// receive the soft limit found and the one the process runs with, as text
// ("unlimited" for no limit).
bool raiseOpenFileLimit(std::string* before, std::string* after, std::string* err);

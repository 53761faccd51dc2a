/*
 * Returns KESTRIX_VERSION as a view, so callers get no copy.
 */
#include "common/version.h"

std::string_view kestrixVersion() { return KESTRIX_VERSION; }

/*
 * Gives each delivery outcome its fixed name.
 */
#include "channels/outcome.h"

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Delivered: return "delivered";
    case Outcome::FailedForNow: return "failed for now";
    case Outcome::Refused: return "refused";
  }
  // Reached only by a value outside the enumerators.
  return "refused";
}

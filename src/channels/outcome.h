// The outcome of one delivery attempt on one channel.
#pragma once

#include <string>
#include <string_view>

enum class Outcome {
  Delivered,     // the platform took the message
  FailedForNow,  // no answer, a busy or rate-limited platform: worth another try
  Refused,       // the platform will never take this message as sent
};

struct Delivery {
  Outcome outcome = Outcome::Delivered;
  // Why it was not delivered, for the operator; empty when delivered.
  std::string reason;
};

// "delivered", "failed for now" or "refused".
std::string_view outcomeName(Outcome outcome);

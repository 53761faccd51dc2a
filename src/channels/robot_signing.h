// The signatures of chat robots that require one ("加签"): HMAC-SHA256 in
// Base64 over a text made of the request's time and the robot's secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Milliseconds since the epoch, the time a signed request carries. The
// senders take the clock as a parameter so that tests can fix it.
using EpochClock = int64_t (*)();

// The system clock.
int64_t epochMillis();

// The DingTalk robot's query addition "&timestamp=T&sign=S": T the time in
// milliseconds, S the Base64 of HMAC-SHA256 keyed with `secret` over
// T + "\n" + secret, percent-encoded.
std::string dingtalkSignedQuery(std::string_view secret, int64_t millis);

// The Feishu bot's "sign" value for the time `seconds`: the Base64 of
// HMAC-SHA256 keyed with the text seconds + "\n" + secret over an empty
// message.
std::string feishuSign(std::string_view secret, int64_t seconds);

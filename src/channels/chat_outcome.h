// What a chat platform's answer means for the delivery, read from the HTTP
// status and, when the body is a JSON object, from its code member:
// delivered on a 2xx status with the code 0 or no code; failed for now
// without an answer, on a 5xx or 429 status or a rate-limit code; refused
// on anything else.
#pragma once

#include "channels/outcome.h"
#include "transport/http_client.h"

// WeCom application message and group robot: "errcode"; 45009 is the rate
// limit.
Delivery wecomOutcome(const HttpResult& answer);

// DingTalk robot: "errcode"; 130101 is the rate limit.
Delivery dingtalkOutcome(const HttpResult& answer);

// Feishu bot: "code", else "StatusCode"; 9499 and 11232 are rate limits.
Delivery feishuOutcome(const HttpResult& answer);

// The WeCom token answer: as wecomOutcome, with -1 (the platform busy) also
// failed for now; "delivered" means a token may be in it.
Delivery wecomTokenOutcome(const HttpResult& answer);

// True when a WeCom answer says that the access token is invalid (40014)
// or expired (42001).
bool wecomTokenRejected(const HttpResult& answer);

/*
 * Takes in the notifications that Alertmanager and Grafana post and turns them into the relay's
 * own messages. `sourceHandler` leads each one through a fixed order: authorise, parse, drop
 * duplicates, group, apply silences, log and count, then fan out. `judgeSourceHead` can refuse a
 * wrong token from the path and headers alone, and the handler checks again with the signature,
 * which needs the body. One settings snapshot is taken per notification and travels with its
 * messages, so a reload does not change them halfway. Refusals share one path that logs, counts
 * and answers.
 */
#include "service/source_intake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/destination.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/text.h"
#include "core/source_reader.h"
#include "delivery/alert_history.h"
#include "delivery/silences.h"
#include "delivery/source_duplicates.h"
#include "service/intake.h"

namespace {

// How far the signature's timestamp may be from the relay's clock.
constexpr long long kSignatureSkewSeconds = 300;

// A level no alert has: the mention setting of a message that mentions
// nobody.
constexpr const char* kNoMentionLevel = "\x1f";

// Standard Base64 with "=" fill; false for anything else.
bool base64Decode(std::string_view text, std::string* out) {
  // Base64 comes in groups of four characters, each giving three bytes, which also sizes the
  // buffer below.
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // `EVP_DecodeBlock` counts the bytes that "=" stands for, so they are cut off here: "YWI="
  // decodes to 3 bytes, the fill is 1, and "ab" remains.
  size_t fill = 0;
  while (fill < 2 && text[text.size() - 1 - fill] == '=') ++fill;
  bytes.resize(static_cast<size_t>(n) - fill);
  *out = std::move(bytes);
  return true;
}

// "Bearer TOKEN", or Basic with TOKEN as the password.
bool tokenGiven(const HttpRequest& request, const std::string& token) {
  const std::string_view header = headerOf(request, "authorization");
  const size_t blank = header.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view scheme = header.substr(0, blank);
  // Skips further blanks after the scheme; when nothing but blanks follows, the value is empty.
  const std::string_view value = header.substr(header.find_first_not_of(' ', blank) == std::string_view::npos
                                                   ? header.size()
                                                   : header.find_first_not_of(' ', blank));
  if (scheme == "Bearer" || scheme == "bearer") return sameSecret(value, token);
  if (scheme != "Basic" && scheme != "basic") return false;
  std::string pair;
  if (!base64Decode(value, &pair)) return false;
  // The user name is ignored, and the first colon ends it, so a token may hold colons itself:
  // "user:a:b" gives "a:b".
  const size_t colon = pair.find(':');
  return colon != std::string::npos && sameSecret(std::string_view(pair).substr(colon + 1), token);
}

// HMAC-SHA256 of `message` as 64 lower-case hex digits, the form `signatureValid` compares with.
std::string hmacHex(const std::string& secret, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    // High half of the byte first: 0xAF becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Changes ASCII letters only, whatever the locale; a signature sent in upper-case hex then
// compares equal to `hmacHex`.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Recomputes the signature over the body as received, so the body must not be parsed and written
// again before this. With a timestamp header the signed text is "STAMP:BODY", otherwise the body
// alone. On false, `*reason` is the text for the answer and the log.
bool signatureValid(const HttpRequest& request, const std::string& secret, long long now,
                    std::string* reason) {
  const std::string_view signature = headerOf(request, "x-grafana-alerting-signature");
  if (signature.empty()) {
    *reason = "no X-Grafana-Alerting-Signature";
    return false;
  }
  const std::string_view stamp = headerOf(request, "x-grafana-alerting-timestamp");
  std::string signedText;
  if (!stamp.empty()) {
    long long seconds = 0;
    // At most 12 digits, so that `std::stoll` can neither overflow nor meet a character it would
    // throw on.
    bool digits = stamp.size() <= 12;
    for (char c : stamp) digits = digits && c >= '0' && c <= '9';
    if (digits) seconds = std::stoll(std::string(stamp));
    // Both ends are allowed: with the clock at 1000, stamps from 700 to 1300 pass.
    if (!digits || seconds < now - kSignatureSkewSeconds || seconds > now + kSignatureSkewSeconds) {
      *reason = "X-Grafana-Alerting-Timestamp more than 5 minutes off";
      return false;
    }
    // The stamp goes in exactly as sent, not as the parsed number: leading zeros would otherwise
    // change the signed text.
    signedText.append(stamp).append(":");
  }
  signedText.append(request.body);
  if (sameSecret(lowered(signature), hmacHex(secret, signedText))) return true;
  *reason = "a wrong X-Grafana-Alerting-Signature";
  return false;
}

// A text fit for one log line: every control byte becomes a blank.
std::string oneLine(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: bytes from 0x80 on would be negative, count as control
  // bytes and break UTF-8 text.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

HttpAnswer errorAnswer(unsigned status, const std::string& reason) {
  // Invalid UTF-8 in the reason is replaced; with the default handler `dump` would throw on it and
  // no answer would be made.
  HttpAnswer answer{
      status, "application/json",
      nlohmann::json{{"error", reason}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  return answer;
}

// Logs and counts the refusal and builds its answer. `judgeSourceHead` returns that answer to its
// caller, while `refuse` sends it through `reply`.
HttpAnswer refusal(const std::string& source, const std::string& reason, unsigned status) {
  logLine(fmt::format("{}: refused: {}", source, oneLine(reason)));
  recordSourceNotification(source, "refused");
  HttpAnswer answer = errorAnswer(status, reason);
  // HTTP asks that a 401 name the scheme to authenticate with.
  if (status == 401) answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kestrix-msg\"");
  return answer;
}

void refuse(const std::string& source, const std::string& reason, unsigned status, const Reply& reply) {
  reply(refusal(source, reason, status));
}

constexpr const char* kNoToken = "no valid token: Authorization: Bearer TOKEN";

// Changes a copy, since other messages and requests may still be using the shared snapshot.
SettingsSnapshot withoutMentions(const SettingsSnapshot& s) {
  return std::make_shared<Settings>(mentioningNobody(*s));
}

// `group` without the alerts a silence holds back; each of them is logged
// and counted as the intake's silenced alerts are.
void dropSilenced(SourceGroup& group) {
  // Each alert is judged alone, as a message with just that alert, so that a silence matching one
  // alert does not hold back its neighbours in the group.
  for (auto* list : {&group.message.firing, &group.message.resolved}) {
    std::vector<SourceAlert> kept;
    for (SourceAlert& alert : *list) {
      // The copy brings the fields the whole message shares. Its two lists are emptied at once; by
      // then some alerts of the group may already have been moved out to `kept`.
      SourceGroup one{group.groups, group.level, group.message};
      one.message.firing.clear();
      one.message.resolved.clear();
      one.message.truncated = 0;
      (alert.status == "firing" ? one.message.firing : one.message.resolved).push_back(alert);
      one.message.status = alert.status;
      if (!heldBySilence(sourceMessageSlice(one))) kept.push_back(std::move(alert));
    }
    *list = std::move(kept);
  }
  // The status follows what is left: when silences hold both firing alerts of a group and one
  // resolved alert remains, the message becomes "resolved". `messagesOf` skips a group left with
  // nothing.
  group.message.status = group.message.firing.empty() ? "resolved" : "firing";
}

// A text without a line break comes back whole, as `substr` takes npos for "to the end".
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

void logMessage(const ResDataSlice& m) {
  logLine("发送告警消息:", fmt::format("{}-------{}-------{}-------{}", oneLine(firstLine(m.content)), "",
                                       oneLine(m.groups), oneLine(m.warnLevel)));
}

std::string takenAtText(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  std::tm local{};
  // `localtime_r` writes into `local`; `localtime` would share one buffer between the threads.
  localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The messages of `n` left after the silences, each with its settings.
std::vector<SourceFanOut> messagesOf(const SourceNotification& n, const SourceOptions& options,
                                     const SettingsSnapshot& s) {
  std::vector<SourceFanOut> out;
  for (SourceGroup& group : groupSourceAlerts(n, options)) {
    dropSilenced(group);
    if (group.message.firing.empty() && group.message.resolved.empty()) continue;
    ResDataSlice message = sourceMessageSlice(group);
    // Chosen after the silences: a message that has lost its firing alerts to them mentions
    // nobody, while another of the same notification keeps its mentions.
    SettingsSnapshot settings = mentionsNobody(message) ? withoutMentions(s) : s;
    out.push_back({std::move(message), std::move(settings)});
  }
  return out;
}

}  // namespace

// Accepts "/SOURCE" and "/SOURCE/GROUPS", with or without a final slash: "/grafana/db/" gives
// "grafana" and "db", "/grafana" gives empty groups. The outputs are written only on a match.
bool sourcePath(std::string_view path, std::string* source, std::string* groups) {
  for (std::string_view name : {"alertmanager", "grafana"}) {
    if (path.size() < name.size() + 1 || path[0] != '/' || path.substr(1, name.size()) != name) continue;
    std::string_view rest = path.substr(name.size() + 1);
    // The name must end here: "/grafanax" is no source path.
    if (!rest.empty() && rest.front() != '/') continue;
    if (!rest.empty()) rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // The groups are a single path segment, so "/grafana/a/b" is not accepted.
    if (rest.find('/') != std::string_view::npos) continue;
    *source = name;
    *groups = rest;
    return true;
  }
  return false;
}

bool isSourceRequest(const HttpRequest& request) {
  std::string source, groups;
  return request.method == "POST" && sourcePath(request.path, &source, &groups);
}

// Each check applies when its secret is set. With both set, a Grafana notification has to pass the
// token check first and then the signature; the signing secret has no effect on Alertmanager.
bool sourceAuthorised(const HttpRequest& request, std::string_view source, const Settings& s, long long now,
                      std::string* reason) {
  if (!s.sourceToken.empty() && !tokenGiven(request, s.sourceToken)) {
    *reason = kNoToken;
    return false;
  }
  if (source == "grafana" && !s.grafanaSigningSecret.empty())
    return signatureValid(request, s.grafanaSigningSecret, now, reason);
  return true;
}

// True for a source's message without firing alerts. An alert that came without a source has a
// null `source` and keeps its mentions.
bool mentionsNobody(const ResDataSlice& message) { return message.source && message.source->firing.empty(); }

// Sets the general key and the key of each named destination, for example "mentionLevels.db", to a
// level that no alert has. `s` itself stays as it is.
Settings mentioningNobody(const Settings& s) {
  Settings out = s;
  out.mentionLevels = kNoMentionLevel;
  for (const std::string& name : destinationNames(s)) out.named["mentionLevels." + name] = kNoMentionLevel;
  return out;
}

// Uses only the method, path and headers. An empty result means go on, not accepted: the signature
// still waits for the body in `sourceHandler`. A refusal is already logged and counted here, so
// the caller just sends it.
std::optional<HttpAnswer> judgeSourceHead(const HttpRequest& head) {
  std::string source, groups;
  if (head.method != "POST" || !sourcePath(head.path, &source, &groups)) return std::nullopt;
  const SettingsSnapshot s = currentSettings();
  if (s->sourceToken.empty() || tokenGiven(head, s->sourceToken)) return std::nullopt;
  return refusal(source, kNoToken, 401);
}

// Expects a request that `isSourceRequest` accepts, as the result of `sourcePath` is not looked
// at. Each path answers through `reply` once, either here or in the fan-out's callback.
void sourceHandler(HttpRequest request, Reply reply) {
  std::string source, groups, reason;
  sourcePath(request.path, &source, &groups);
  SettingsSnapshot s = currentSettings();
  if (!sourceAuthorised(request, source, *s, nowSeconds(), &reason))
    return refuse(source, reason, 401, reply);
  SourceNotification n;
  if (!parseSourceNotification(request.body, &n, &reason)) return refuse(source, reason, 400, reply);
  int64_t takenAt = 0;
  // Stands after the authorisation and the parse, so a refused request is never looked up among
  // the notifications taken.
  if (duplicateNotification(notificationIdentity(n), &takenAt)) {
    logLine(fmt::format("{}: duplicate of a notification taken at {}, not relayed", source,
                        takenAtText(takenAt)));
    recordSourceNotification(source, "duplicate");
    // The sender gets the same answer as for a relayed notification, so a duplicate does not look
    // like a failure to it.
    return reply(HttpAnswer{});
  }
  std::vector<SourceFanOut> messages = messagesOf(n, sourceOptionsFor(*s, source, groups), s);
  // The line counts the alerts as received, before the silences, but the messages after them: "3
  // firing, 0 resolved … 0 messages" means that all were held back.
  size_t firing = 0;
  for (const SourceAlert& a : n.alerts) firing += a.status == "firing" ? 1 : 0;
  logLine(fmt::format("{}: {} firing, {} resolved in group {} → {} message{}", source, firing,
                      n.alerts.size() - firing, oneLine(n.groupKey), messages.size(),
                      messages.size() == 1 ? "" : "s"));
  // Counted as silenced only when nothing is left of a notification that had alerts. One partly
  // held back, or one without alerts, counts as relayed.
  const bool silenced = messages.empty() && !n.alerts.empty();
  recordSourceNotification(source, silenced ? "silenced" : "relayed");
  for (const SourceFanOut& m : messages) logMessage(m.alert);
  if (messages.empty()) return reply(HttpAnswer{});
  if (destinationsOf(*s, channelTable()).empty()) {
    // Listed among the recent alerts all the same, with no delivery.
    for (const SourceFanOut& m : messages) alertHistory().add(m.alert);
    return reply(HttpAnswer{});
  }
  // `reply` moves into the callback, so the sender is answered when the fan-out calls it, and
  // neither `reply` nor `messages` may be used after this line.
  fanOutMessages(std::move(messages), [reply = std::move(reply)] { reply(HttpAnswer{}); });
}

SourceOptions sourceOptionsFor(const Settings& s, std::string source, std::string groups) {
  SourceOptions options;
  options.source = std::move(source);
  options.pathGroups = std::move(groups);
  options.groupsLabel = s.sourceGroupsLabel;
  // An empty setting keeps the default label of `SourceOptions`, whereas the groups label above is
  // copied even when empty.
  if (!s.sourceLevelLabel.empty()) options.levelLabel = s.sourceLevelLabel;
  return options;
}

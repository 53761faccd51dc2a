#include "transport/database_uri.h"

#include <libpq-fe.h>

#include <cctype>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "common/redact.h"

namespace {

constexpr std::string_view kUnreadable = "(a connection string libpq cannot read)";

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// libpq's reading of `uri`: null when it cannot read it, with the reason
// in `*err` when given.
Options parse(const std::string& uri, std::string* err) {
  char* message = nullptr;
  Options options(PQconninfoParse(uri.c_str(), &message), &PQconninfoFree);
  if (!options && err) *err = message ? message : "out of memory";
  PQfreemem(message);
  return options;
}

bool isUri(const std::string& uri) {
  return uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0;
}

// `text` as a part of a URI: every byte but letters, digits and "-._~"
// percent-encoded.
std::string encoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', from)) {
    parts.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  parts.push_back(text.substr(from));
  return parts;
}

// The hosts of a URI with their ports: each host its own port, one port
// for all of them. False when the ports do not pair with the hosts.
bool hostsWithPorts(const std::string& host, const std::string& port, std::string* out) {
  const std::vector<std::string> hosts = splitAtCommas(host), ports = splitAtCommas(port);
  if (!port.empty() && ports.size() != 1 && ports.size() != hosts.size()) return false;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) *out += ',';
    const bool v6 = hosts[i].find(':') != std::string::npos;
    *out += v6 ? "[" + hosts[i] + "]" : encoded(hosts[i]);
    const std::string& p = port.empty() ? port : ports[ports.size() == 1 ? 0 : i];
    if (!p.empty()) *out += ":" + encoded(p);
  }
  return true;
}

// The options of a URI, written again as one: the user, hosts, ports and
// database in their places, the rest as query options.
std::string uriOf(const std::map<std::string, std::string>& options) {
  auto value = [&](const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  std::string out = "postgresql://", query;
  if (options.count("user")) out += encoded(value("user")) + "@";
  std::string hosts;
  const bool paired = hostsWithPorts(value("host"), value("port"), &hosts);
  out += paired ? hosts : "";
  if (options.count("dbname")) out += "/" + encoded(value("dbname"));
  for (const auto& [key, val] : options) {
    if (key == "user" || key == "dbname" || key == "host" || (paired && key == "port")) continue;
    query += (query.empty() ? "?" : "&") + key + "=" + encoded(val);
  }
  return out + query;
}

std::string passwordOf(const std::string& uri) {
  Options options = parse(uri, nullptr);
  if (!options) return {};
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o)
    if (std::string_view(o->keyword) == "password" && o->val) return o->val;
  return {};
}

// libpq's messages end in a newline and may span lines: one line of text.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "no reason given" : text;
}

}  // namespace

bool checkDatabaseUri(const std::string& uri, std::string* err) {
  std::string reason;
  if (parse(uri, &reason)) return true;
  *err = withoutDatabasePassword(oneLine(reason), uri);
  return false;
}

std::string databaseUriForLog(const std::string& uri) {
  Options options = parse(uri, nullptr);
  if (!options) return std::string(kUnreadable);
  if (!isUri(uri)) return "(a connection string in the key=value form)";
  std::map<std::string, std::string> set;
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o)
    if (o->val && std::string_view(o->keyword) != "password") set[o->keyword] = o->val;
  return uriOf(set);
}

std::string withoutDatabasePassword(const std::string& text, const std::string& uri) {
  const std::string password = passwordOf(uri);
  const std::string shown = databaseUriForLog(uri);
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t open = text.find('"', from);
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) {
      out += text.substr(from);
      break;
    }
    const std::string quoted = text.substr(open + 1, close - open - 1);
    const bool hidden = (!password.empty() && quoted.find(password) != std::string::npos) ||
                        (quoted.size() > 1 && uri.find(quoted) != std::string::npos &&
                         shown.find(quoted) == std::string::npos);
    out += text.substr(from, open + 1 - from) + (hidden ? "***" : quoted) + "\"";
    from = close + 1;
  }
  // A short password would mask letters of ordinary words too.
  if (password.size() >= 4) hideAll(out, {password}, "***");
  return out;
}

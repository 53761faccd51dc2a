#include "transport/request_decision.h"

#include <vector>

#include "common/text.h"

namespace {

// The path of a request target in origin form or absolute form; empty for
// anything else (such as "*").
std::string_view targetPath(std::string_view target) {
  if (target.empty()) return {};
  if (target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return {};
    size_t slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    target.remove_prefix(slash);
  }
  return target.substr(0, target.find('?'));
}

// The bytes a URI carries as they are: letters, digits and the unreserved
// and reserved marks. '%' counts only as the start of a %XX escape.
bool isUriByte(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '%') return hexNumberAt(text, at + 1, 2) >= 0;
  return c != 0 &&
         std::string_view("-._~:/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// `url` fit for the Location header: every byte a URI does not carry as it
// is (control bytes, blank, " < > \ ^ ` { | }, bytes from 0x80 and a '%'
// that starts no escape) is percent-encoded; everything else is kept.
std::string locationValue(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (isUriByte(url, i)) {
      out += static_cast<char>(c);
    } else {
      appendPercentEncoded(out, c);
    }
  }
  return out;
}

// The redirect to the clean form of `target`, its query kept. The target
// is the caller's: it reaches the header only escaped. The body of the
// redirected request is not read, so the connection stays open only when
// there is none.
HeadDecision redirectTo(const RequestHead& head, std::string clean) {
  HeadDecision d;
  d.action = HeadAction::Redirect;
  size_t query = head.target.find('?');
  if (query != std::string_view::npos) clean.append(head.target.substr(query));
  d.location = locationValue(clean);
  d.keepAlive = head.keepAlive && !head.announcesBody;
  return d;
}

}  // namespace

HeadDecision decideOnHead(const RequestHead& head) {
  HeadDecision d;
  // Only a request with a path reaches the handler; "*" is answered
  // without it, any other target is refused before its body is read.
  const std::string_view path = targetPath(head.target);
  std::string clean = path.empty() ? std::string() : cleanPath(path);
  if (head.framingUnknown) {
    d.action = HeadAction::RefuseFraming;
  } else if (head.bodyTooLarge) {
    d.action = HeadAction::RefuseLarge;
  } else if (path.empty() && head.target != "*") {
    d.action = HeadAction::RefuseTarget;
  } else if (clean != path) {
    d = redirectTo(head, std::move(clean));
  } else {
    d.handOver = !path.empty();
    d.path = std::move(clean);
    d.sendContinue = head.expectsContinue;
  }
  d.headOnly = head.method == "HEAD";
  return d;
}

BodyAction decideOnBody(const HeadDecision& head, BodyArrival arrival) {
  switch (arrival) {
    case BodyArrival::TooLarge: return BodyAction::RefuseLarge;
    case BodyArrival::CutShort:
      // Nobody is left to answer; what arrived of an alert is still handed
      // over.
      return head.handOver ? BodyAction::HandOverUnanswered : BodyAction::Close;
    case BodyArrival::Whole: break;
  }
  return head.handOver ? BodyAction::HandOver : BodyAction::AnswerEmpty;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

std::string redirectBody(std::string_view location) {
  return "<a href=\"" + htmlText(location) + "\">Moved Permanently</a>.\n";
}

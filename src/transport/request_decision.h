// What the HTTP server does with one request, decided from its head and,
// after the body, from whether the body arrived whole. Pure functions: the
// connection only reads and writes what they decide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bodies above this size are not decoded.
inline constexpr size_t kMaxBodyBytes = 10 * 1024 * 1024;

// What the server knows of a request once its head has arrived.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  bool keepAlive = true;         // what the version and Connection header ask for
  bool announcesBody = false;    // a Content-Length or a chunked body follows
  bool expectsContinue = false;  // "Expect: 100-continue"
  bool bodyTooLarge = false;     // the announced length is over kMaxBodyBytes
  // A Transfer-Encoding whose last coding is not chunked: the body's end
  // cannot be known, so neither can where the next request starts.
  bool framingUnknown = false;
};

enum class HeadAction {
  ReadBody,       // answer 100 first when asked, read the body, decide again
  Redirect,       // answer 301 to `location`; the body is never read
  RefuseTarget,   // answer 400, close after a brief drain; the body is never read
  RefuseLarge,    // log it, answer an empty 200, close after a brief drain
  RefuseFraming,  // answer 400, close after a brief drain; nothing is read as a request
};

struct HeadDecision {
  HeadAction action = HeadAction::ReadBody;
  // ReadBody: the body goes to the handler with `path`; false for "*",
  // which is answered without it.
  bool handOver = false;
  std::string path;           // the clean path
  std::string location;       // Redirect: the Location value, URI bytes only
  bool sendContinue = false;  // ReadBody: a 100 answer before the body
  bool keepAlive = false;     // Redirect: the connection stays open after it
  bool headOnly = false;      // HEAD: every answer is its head alone
};

HeadDecision decideOnHead(const RequestHead& head);

enum class BodyArrival { Whole, TooLarge, CutShort };

enum class BodyAction {
  HandOver,            // hand the body over and answer what the handler says
  AnswerEmpty,         // answer an empty 200 without the handler
  HandOverUnanswered,  // the caller left mid-body: hand over what came, close
  Close,               // close without an answer
  RefuseLarge,         // as HeadAction::RefuseLarge
};

// For a head that was decided ReadBody.
BodyAction decideOnBody(const HeadDecision& head, BodyArrival arrival);

// "/a/./b//c/../" -> "/a/b/": the clean form of a request path.
std::string cleanPath(std::string_view path);

// The HTML body of a 301 answer to `location`.
std::string redirectBody(std::string_view location);

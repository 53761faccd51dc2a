#include "service/test_send.h"

#include <csignal>
#include <exception>

#include <fmt/format.h>

#include "channels/destination.h"
#include "core/alert.h"
#include "core/settings.h"
#include "transport/http_client.h"

int testSend(const std::string& text, const ChannelTable& table, std::string& out) {
  ResDataSlice alert;
  alert.content = text;
  HttpClient client = HttpClient::forAlert(settings.httpProxyUrl);
  std::vector<ChannelResult> results = fanOut(alert, client, table, ScriptChannel::Include);
  if (results.empty()) {
    out += "no channel is on: nothing was sent\n";
    return 1;
  }
  bool allDelivered = true;
  for (const ChannelResult& r : results) {
    out += fmt::format("{}: {}", destinationLabel(r.name, r.destination), outcomeName(r.delivery.outcome));
    if (!r.delivery.reason.empty()) out += fmt::format(" ({})", r.delivery.reason);
    out += '\n';
    allDelivered = allDelivered && r.delivery.outcome == Outcome::Delivered;
  }
  return allDelivered ? 0 : 1;
}

int runTestSend(const std::string& text, const std::string& path) {
  // As in the service: a peer that closes its end costs one failed write.
  std::signal(SIGPIPE, SIG_IGN);
  initHttpTransport();
  try {
    settings = settingsFromTable(initConfig(path));
  } catch (const std::exception& e) {
    fmt::print(stderr, "kestrix-msg: {}\n", e.what());
    return 1;
  }
  std::string out;
  int status = testSend(text, channelTable(), out);
  fmt::print("{}", out);
  return status;
}

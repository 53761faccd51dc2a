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
  const SettingsSnapshot s = currentSettings();
  HttpClient client = HttpClient::forAlert(s->httpProxyUrl);
  // Every destination, whatever its route: the test is of the way there.
  const std::vector<Destination> all = destinationsOf(*s, table);
  if (all.empty()) {
    out += "no channel is on: nothing was sent\n";
    return 1;
  }
  bool allDelivered = true;
  for (const Destination& to : all) {
    const Delivery delivery = sendGuarded(to, alert, client);
    out += fmt::format("{}: {}", destinationLabel(to.channel->name, to.name), outcomeName(delivery.outcome));
    if (!delivery.reason.empty()) out += fmt::format(" ({})", delivery.reason);
    out += '\n';
    allDelivered = allDelivered && delivery.outcome == Outcome::Delivered;
  }
  return allDelivered ? 0 : 1;
}

int runTestSend(const std::string& text, const std::string& path) {
  // As in the service: a peer that closes its end costs one failed write.
  std::signal(SIGPIPE, SIG_IGN);
  initHttpTransport();
  try {
    installSettings(settingsFromTable(initConfig(path)));
  } catch (const std::exception& e) {
    fmt::print(stderr, "kestrix-msg: {}\n", e.what());
    return 1;
  }
  std::string out;
  int status = testSend(text, channelTable(), out);
  fmt::print("{}", out);
  return status;
}

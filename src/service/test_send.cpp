/*
 * Sends one text directly to the configured destinations and turns the results into printed lines
 * and an exit status. runTestSend prepares the process, testSend formats, and testSendResults does
 * the sending. The settings must be installed before either of the latter two runs, as they come
 * from currentSettings() and not from a parameter.
 */
#include "service/test_send.h"

#include <csignal>
#include <exception>

#include <fmt/format.h>

#include "channels/destination.h"
#include "core/alert.h"
#include "core/settings.h"
#include "delivery/deliveries.h"
#include "transport/http_client.h"

std::vector<TestSendResult> testSendResults(const std::string& text, const ChannelTable& table,
                                            const std::optional<DestinationChoice>& only) {
  ResDataSlice alert;
  alert.content = text;
  const SettingsSnapshot s = currentSettings();
  HttpClient client = HttpClient::forAlert(s->httpProxyUrl);
  std::vector<TestSendResult> results;
  // Every destination, whatever its route: the test is of the way there.
  for (const Destination& to : destinationsOf(*s, table)) {
    // Kind and name must both match. A choice that fits no destination gives an empty result, not
    // an error.
    if (only && (only->kind != to.channel->name || only->name != to.name)) continue;
    const ChannelResult sent = deliverOnce(to, alert, client);
    results.push_back({std::string(sent.name), sent.destination, sent.delivery, sent.called});
  }
  return results;
}

int testSend(const std::string& text, const ChannelTable& table, std::string& out) {
  const std::vector<TestSendResult> results = testSendResults(text, table);
  if (results.empty()) {
    out += "no channel is on: nothing was sent\n";
    return 1;
  }
  bool allDelivered = true;
  for (const TestSendResult& result : results) {
    const Delivery& delivery = result.delivery;
    const std::string_view outcome = result.called ? outcomeName(delivery.outcome) : "held back";
    out += fmt::format("{}: {}", destinationLabel(result.kind, result.name), outcome);
    if (!delivery.reason.empty()) out += fmt::format(" ({})", delivery.reason);
    out += '\n';
    // One failure settles the status, but the loop goes on so that each destination still gets its
    // line.
    allDelivered = allDelivered && delivery.outcome == Outcome::Delivered;
  }
  return allDelivered ? 0 : 1;
}

int runTestSend(const std::string& text, const std::string& path) {
  // As in the service: a peer that closes its end costs one failed write.
  std::signal(SIGPIPE, SIG_IGN);
  initHttpTransport();
  try {
    // Unreadable settings end the command here, before anything is sent, with the reason on
    // standard error.
    installSettings(settingsFromTable(initConfig(path)));
  } catch (const std::exception& e) {
    fmt::print(stderr, "kestrix-msg: {}\n", e.what());
    return 1;
  }
  std::string out;
  int status = testSend(text, channelTable(), out);
  // Printed as an argument, so braces in a channel's reason are not read as format fields.
  fmt::print("{}", out);
  return status;
}

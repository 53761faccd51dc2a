#include "service/intake.h"

#include <atomic>
#include <memory>

#include "channels/channel_table.h"
#include "channels/destination.h"
#include "common/log.h"
#include "common/metrics.h"
#include "core/alert.h"
#include "core/settings.h"
#include "delivery/alert_history.h"
#include "delivery/deliveries.h"
#include "delivery/silences.h"
#include "service/intake_pool.h"
#include "transport/http_client.h"
#include "transport/io_threads.h"

namespace {

// A worker that found nothing to do for this long ends.
constexpr std::chrono::seconds kWorkerIdleExit(2);

// Set once by openIntake, before the intake listens; never destroyed:
// workers may still run while the process ends.
WorkerPool* fanOuts = nullptr;

// Fan-outs that the stop cut short.
std::atomic<size_t> cutShort{0};

bool anyChannelOn(const Settings& s) { return !destinationsOf(s, channelTable()).empty(); }

// One alert on its way through the channels, with the settings it was
// taken in with.
struct FanOut {
  ResDataSlice alert;
  HttpClient client;
  Reply reply;
  SettingsSnapshot settings;
};

void logReceived(const ResDataSlice& alert) {
  std::string fields;
  fields.reserve(alert.content.size() + alert.toUser.size() + alert.groups.size() + alert.warnLevel.size() +
                 21);
  fields.append(alert.content).append("-------").append(alert.toUser).append("-------");
  fields.append(alert.groups).append("-------").append(alert.warnLevel);
  logLine("发送告警消息:", fields);
}

}  // namespace

void openIntake(IoThreads& io) {
  fanOuts = new WorkerPool(kFanOutWorkers, kWorkerIdleExit, runLaterOn(io.first()));
}

size_t fanOutsInFlight() { return fanOuts->jobsInFlight(); }

size_t fanOutsEnded() { return fanOuts->jobsEnded(); }

size_t fanOutsCutShort() { return cutShort.load(); }

bool awaitFanOuts(std::chrono::steady_clock::time_point deadline) { return fanOuts->waitUntilIdle(deadline); }

void handler(HttpRequest request, Reply reply) {
  recordAlertReceived();
  ResDataSlice alert;
  std::string fault;
  if (!decodeAlert(request.body, &alert, &fault)) {
    logLine("params error:", fault);
    recordParamsError();
    return reply(HttpAnswer{});
  }
  SettingsSnapshot s = currentSettings();
  HttpClient client = HttpClient::forAlert(s->httpProxyUrl);
  logReceived(alert);
  if (heldBySilence(alert)) return reply(HttpAnswer{});
  if (!anyChannelOn(*s)) {
    // Listed among the recent alerts all the same, with no delivery.
    alertHistory().add(alert);
    return reply(HttpAnswer{});
  }
  auto work =
      std::make_shared<FanOut>(FanOut{std::move(alert), std::move(client), std::move(reply), std::move(s)});
  fanOuts->submit([work] {
    if (wasCutShort(deliverAlert(*work->settings, work->alert, work->client))) cutShort.fetch_add(1);
    work->reply(HttpAnswer{});
  });
}

void refuseLargeBody() {
  logLine("params error:", fmt::format("request body larger than {} bytes", kMaxBodyBytes));
  recordAlertReceived();
  recordParamsError();
}

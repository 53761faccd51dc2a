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
#include "service/source_intake.h"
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

// Console requests running on the fan-out workers.
std::atomic<size_t> consoleRequests{0};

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

// The answer to an alert that the stop leaves neither delivered nor kept:
// its sender is to send it again (to another relay, or after the start).
HttpAnswer sendAgain() {
  return HttpAnswer{503, "text/plain; charset=utf-8", "the service is stopping, send the alert again\n"};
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
  if (isSourceRequest(request)) return sourceHandler(std::move(request), std::move(reply));
  recordAlertReceived();
  if (deliveriesCutShort()) {
    logLine("stopping: a request that came after the fan-outs were cut short is answered 503");
    return reply(sendAgain());
  }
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
    const IntakeDelivery end = deliverIntakeAlert(*work->settings, work->alert, work->client);
    if (end.cutShort) cutShort.fetch_add(1);
    if (!end.lost) return work->reply(HttpAnswer{});
    logLine(
        "stopping: this alert is neither delivered nor kept everywhere, answered 503 for its sender to send "
        "it again");
    work->reply(sendAgain());
  });
}

void fanOutMessages(std::vector<SourceFanOut> messages, std::function<void()> done) {
  if (messages.empty()) return done();
  auto left = std::make_shared<std::atomic<size_t>>(messages.size());
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  for (SourceFanOut& message : messages) {
    auto work = std::make_shared<SourceFanOut>(std::move(message));
    fanOuts->submit([work, left, finish] {
      HttpClient client = HttpClient::forAlert(work->settings->httpProxyUrl);
      if (wasCutShort(deliverAlert(*work->settings, work->alert, client))) cutShort.fetch_add(1);
      if (left->fetch_sub(1) == 1) (*finish)();
    });
  }
}

ServerLimits intakeLimits() {
  ServerLimits limits;
  limits.judgeHead = judgeSourceHead;
  return limits;
}

bool answerOnFreeWorker(std::function<HttpAnswer()> answer, Reply reply, std::string* why) {
  if (fanOuts == nullptr) {
    *why = "the fan-out workers are not ready yet";
    return false;
  }
  if (consoleRequests.fetch_add(1) >= kConsoleFanOuts) {
    consoleRequests.fetch_sub(1);
    *why = fmt::format("{} test sends are under way already; try again when one has ended", kConsoleFanOuts);
    return false;
  }
  auto job = [answer = std::move(answer), reply = std::move(reply)] {
    HttpAnswer made = answer();
    consoleRequests.fetch_sub(1);
    reply(std::move(made));
  };
  if (fanOuts->trySubmit(std::move(job), why)) return true;
  consoleRequests.fetch_sub(1);
  return false;
}

void refuseLargeBody() {
  logLine("params error:", fmt::format("request body larger than {} bytes", kMaxBodyBytes));
  recordAlertReceived();
  recordParamsError();
}

#include "service/intake.h"

#include "common/log.h"
#include "common/metrics.h"
#include "core/alert.h"
#include "delivery/deliveries.h"
#include "transport/http_client.h"
#include "core/settings.h"

void handler(std::string_view body) {
  recordAlertReceived();
  ResDataSlice alert;
  std::string fault;
  if (!decodeAlert(body, &alert, &fault)) {
    logLine("params error:", fault);
    recordParamsError();
    return;
  }
  HttpClient client = HttpClient::forAlert(settings.httpProxyUrl);
  std::string fields;
  fields.reserve(alert.content.size() + alert.toUser.size() + alert.groups.size() +
                 alert.warnLevel.size() + 21);
  fields.append(alert.content).append("-------").append(alert.toUser).append("-------");
  fields.append(alert.groups).append("-------").append(alert.warnLevel);
  logLine("发送告警消息:", fields);
  deliverAlert(alert, client);
}

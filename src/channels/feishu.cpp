// Feishu custom bot: a post with one title and one text element, sent to
// the configured webhook URL as it stands.
#include "channels/chat_channels.h"
#include "channels/json_post.h"
#include "core/settings.h"

namespace {
constexpr const char* kDefaultTitle = "KESTRIX监测告警";
}

void handlerFeishu(const std::string& content, HttpClient& client) {
  const std::string& title = settings.fsTitle.empty() ? std::string(kDefaultTitle) : settings.fsTitle;
  const std::string document = "{\"msg_type\":\"post\",\"content\":{\"post\":{\"zh_cn\":{\"title\":\"" +
                               jsonText(title) + "\",\"content\":[[{\"tag\":\"text\",\"text\":\"" +
                               jsonText(content) + "\"}]]}}}}";
  postJsonAndLog(client, settings.fsWebhook, document);
}

// The mail's formats: today's body, and the rich format's HTML part (every
// value escaped), which goes beside a plain text part.
#include <ctime>

#include "channels/mail.h"
#include "channels/message_formats.h"
#include "channels/message_text.h"

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "<br>\n"; break;
      case '\r': break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string mailTextDocument(const Settings& s, const ResDataSlice& alert) {
  return textContent(s, alert) + mailContentSuffix(mailTimeStr(std::time(nullptr)), mailSubject(s).signature);
}

std::string mailHtmlDocument(const Settings& s, const ResDataSlice& alert) {
  const MessageText m = messageText(s, alert);
  std::string html =
      "<html><body>\n<h3 style=\"color:" + escaped(m.colour) + "\">" + escaped(m.title) + "</h3>\n";
  if (!m.body.empty()) html += "<p>" + escaped(m.body) + "</p>\n";
  html += "<p>" + escaped(mailTimeStr(std::time(nullptr))) + "<br>\n" + escaped(mailSubject(s).signature) +
          "</p>\n</body></html>";
  return html;
}

std::string mailPlainPart(const Settings& s, const ResDataSlice& alert) {
  return plainText(textContent(s, alert)) + "\n\n" + mailTimeStr(std::time(nullptr)) + "\n" +
         mailSubject(s).signature;
}

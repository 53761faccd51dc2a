// The mail's formats: today's body, and the rich format's HTML part (every
// value escaped), which goes beside a plain text part.
#include <ctime>

#include "channels/mail.h"
#include "channels/message_formats.h"
#include "channels/message_text.h"
#include "common/text.h"

std::string mailTextDocument(const Settings& s, const ResDataSlice& alert) {
  return textContent(s, alert) + mailContentSuffix(mailTimeStr(std::time(nullptr)), mailSubject(s).signature);
}

std::string mailHtmlDocument(const Settings& s, const ResDataSlice& alert) {
  const MessageText m = messageText(s, alert);
  std::string html =
      "<html><body>\n<h3 style=\"color:" + htmlLines(m.colour) + "\">" + htmlLines(m.title) + "</h3>\n";
  if (!m.body.empty()) html += "<p>" + htmlLines(m.body) + "</p>\n";
  html += "<p>" + htmlLines(mailTimeStr(std::time(nullptr))) + "<br>\n" +
          htmlLines(mailSubject(s).signature) + "</p>\n</body></html>";
  return html;
}

std::string mailPlainPart(const Settings& s, const ResDataSlice& alert) {
  return plainText(textContent(s, alert)) + "\n\n" + mailTimeStr(std::time(nullptr)) + "\n" +
         mailSubject(s).signature;
}

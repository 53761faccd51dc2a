// Placeholder until the mail channel lands.
#include "channels/mail.h"
void handlerMail(const std::string&, const std::string&, const std::string&) {}

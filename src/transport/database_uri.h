// The cluster database's connection string as libpq reads it, and as the
// log and the console may show it: never with its password.
#pragma once

#include <string>

// Whether libpq can read `uri` as a connection string; false with its
// reason, in which the password is masked.
bool checkDatabaseUri(const std::string& uri, std::string* err);

// `uri` as the log and the console may show it: the URI written again from
// the options libpq reads in it, without the password. A connection
// string libpq cannot read, or one in the key=value form (where a value
// may run into the password), shows as a placeholder.
std::string databaseUriForLog(const std::string& uri);

// `text`, a reason libpq gave about `uri`, with every quoted part that
// holds more of `uri` than databaseUriForLog() shows masked, and the
// password masked wherever it stands.
std::string withoutDatabasePassword(const std::string& text, const std::string& uri);

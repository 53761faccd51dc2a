/*
 * Decodes a posted JSON alert into a ResDataSlice while parsing, without building a document tree.
 * decodeAlert passes the body through tolerantJsonText, then the parser drives AlertReader, which
 * tracks the nesting depth and the field still waiting for its value. A callback that returns
 * false ends the parse, and the text in fault_ becomes the caller's error. Strings go straight
 * into the caller's record, so fields read before a fault stay set.
 */
#include "core/alert.h"

#include <nlohmann/json.hpp>

#include "core/tolerant_json.h"

namespace {

using json = nlohmann::json;

// Reads the top-level object key by key, as sent, so that the later of two
// values for one field wins and a non-string value for a field is a fault.
class AlertReader : public nlohmann::json_sax<json> {
 public:
  explicit AlertReader(ResDataSlice& alert) : alert_(alert) {}

  const std::string& fault() const { return fault_; }

  bool null() override { return scalar(nullptr, "null"); }
  bool boolean(bool) override { return scalar(nullptr, "a boolean"); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, "a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, "a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, "a number"); }
  bool string(string_t& value) override { return scalar(&value, "a string"); }
  bool binary(binary_t&) override { return scalar(nullptr, "binary data"); }

  bool start_object(std::size_t) override { return open("an object"); }
  bool start_array(std::size_t) override { return open("an array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Only keys of the top-level object pick a field. Deeper keys leave field_ alone, and it is null
  // there because open refuses to nest under a known field.
  bool key(string_t& key) override {
    if (depth_ == 1) field_ = fieldFor(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library starts its text with a bracketed tag such as "[json.exception.parse_error.101]
    // "; only what follows it is kept.
    std::string what = e.what();
    size_t bracket = what.find("] ");
    fault_ = bracket == std::string::npos ? what : what.substr(bracket + 2);
    return false;
  }

 private:
  std::string* fieldFor(const std::string& key) {
    static constexpr const char* names[] = {"content", "toUser", "groups", "warnLevel"};
    std::string* fields[] = {&alert_.content, &alert_.toUser, &alert_.groups, &alert_.warnLevel};
    for (size_t i = 0; i < 4; ++i)
      if (key == names[i]) return fields[i];
    // Tried only when no exact match exists. A null result makes the value that follows be
    // skipped.
    for (size_t i = 0; i < 4; ++i)
      if (foldEquals(key, names[i])) return fields[i];
    return nullptr;
  }

  // A value that stands where a field's value or the whole document is.
  bool scalar(std::string* text, const char* kind) {
    if (depth_ == 0) {
      // A document that is a bare null is accepted and changes nothing in the record.
      if (text == nullptr && std::string_view(kind) == "null") return true;
      return typeFault(kind, "the alert record");
    }
    if (depth_ != 1 || field_ == nullptr) return true;
    std::string* target = field_;
    field_ = nullptr;
    if (text != nullptr) {
      *target = std::move(*text);
      return true;
    }
    // A null keeps what the field already holds: "content":"a" followed by "content":null leaves
    // "a".
    if (std::string_view(kind) == "null") return true;
    return typeFault(kind, "a text field");
  }

  bool open(const char* kind) {
    if (depth_ == 0 && std::string_view(kind) == "an array") return typeFault(kind, "the alert record");
    if (depth_ == 1 && field_ != nullptr) return typeFault(kind, "a text field");
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool typeFault(const char* kind, const char* target) {
    fault_ = std::string("cannot decode ") + kind + " into " + target;
    return false;
  }

  ResDataSlice& alert_;
  std::string fault_;
  int depth_ = 0;
  std::string* field_ = nullptr;
};

}  // namespace

bool decodeAlert(std::string_view body, ResDataSlice* alert, std::string* err) {
  // The parser would skip a UTF-8 byte-order mark silently, so it has to be refused before
  // parsing.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    *err = "invalid byte-order mark at the start of the body";
    return false;
  }
  // Outlives the parse because the view tolerantJsonText returns may point into it.
  std::string repaired;
  body = tolerantJsonText(body, repaired);
  AlertReader reader(*alert);
  if (json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true)) return true;
  *err = reader.fault().empty() ? "invalid JSON document" : reader.fault();
  return false;
}

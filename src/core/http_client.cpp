// Placeholder until the libcurl client lands.
#include "core/http_client.h"

// Must be complete before the members below: std::unique_ptr<Impl> needs the full type to delete
// it, so the constructor, the moves and the destructor are defined after this line.
struct HttpClient::Impl {};
HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;
HttpClient HttpClient::forAlert(const std::string&, const HttpClientOptions&) {
  return HttpClient(std::make_unique<Impl>());
}
HttpClient HttpClient::direct(const HttpClientOptions&) { return HttpClient(std::make_unique<Impl>()); }
HttpResult HttpClient::post(const std::string&, std::string_view, std::string_view) {
  return {false, 0, {}, "not implemented"};
}
HttpResult HttpClient::get(const std::string&) { return {false, 0, {}, "not implemented"}; }

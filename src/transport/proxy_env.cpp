/*
 * Copies the proxy variables into a plain struct, from which the other functions pick a proxy for
 * a URL and build the exclusion list without reading the environment again.
 */
#include "transport/proxy_env.h"

#include "common/text.h"

#include <strings.h>

#include <cstdlib>

namespace {

std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

}  // namespace

ProxyEnvironment readProxyEnvironment() {
  return {firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
          firstSet("NO_PROXY", "no_proxy")};
}

const std::string& proxyForUrl(const ProxyEnvironment& env, std::string_view url) {
  return startsWithNoCase(url, "https:") ? env.httpsProxy : env.httpProxy;
}

std::string noProxyList(const ProxyEnvironment& env) {
  // "*" turns every proxy off and only works as the whole list.
  if (env.noProxy == "*") return env.noProxy;
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!env.noProxy.empty()) list = env.noProxy + "," + list;
  return list;
}

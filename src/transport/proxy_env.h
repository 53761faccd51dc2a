// The proxy settings that the default transport takes from the process
// environment.
#pragma once

#include <string>
#include <string_view>

struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// Reads the three variables now; for each the upper-case name wins when it
// is set and non-empty.
ProxyEnvironment readProxyEnvironment();

// The proxy for a request to `url`: HTTPS_PROXY for https targets,
// HTTP_PROXY for every other; empty means a direct connection.
const std::string& proxyForUrl(const ProxyEnvironment& env, std::string_view url);

// The exclusion list for the library: NO_PROXY, plus the loopback names and
// addresses, which are never reached through an environment proxy.
std::string noProxyList(const ProxyEnvironment& env);

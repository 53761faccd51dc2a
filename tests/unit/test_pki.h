// The one throw-away certificate authority of the unit tests, made on first
// use: the TLS peers (HTTPS and SMTP) serve its certificates, the clients
// trust its CA file.
#pragma once

#include <string>

#include "test_support.h"

struct TestPki {
  // The CA's certificate in a PEM file, for a client's caFile.
  std::string caFile;
  // Signed by the CA for localhost, 127.0.0.1 and 127.0.0.2; PEM texts, and
  // one file holding both (certificate first).
  std::string serverCert, serverKey, serverFile;
  // Signed by the CA for "other.example" only: a name no test connects to.
  // One file holding certificate and key.
  std::string otherNameFile;
  // Self-signed for localhost and 127.0.0.1: no CA vouches for it.
  std::string rogueCert, rogueKey;

  static const TestPki& get();

 private:
  TestPki();
  TempDir dir_;  // holds the files
};

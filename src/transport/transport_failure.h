// What kind of failure ended an exchange with a peer. The transports set
// it next to the failure's text, and callers decide on the kind (try again
// later, or give up) while the text only goes to the log: nobody reads
// the text to decide.
#pragma once

enum class FailureKind {
  None,      // no failure
  Connect,   // no connection: the name did not resolve, the peer refused
             // the connection, or the connection broke or was closed
  Tls,       // the TLS handshake failed, or the peer's certificate did not verify
  TimedOut,  // the peer did not connect, answer or take bytes within the limit
  Reply,     // the peer answered with a refusal; its code goes with it
  Protocol,  // the peer answered with something that is no valid answer
  Local,     // the client refused or could not do it: a line with CR or LF,
             // credentials in the clear, an address without a port, a CA file
             // it cannot load ...
};

// Listening sockets on loopback for the test peers.
#pragma once

#include <string>

// A listening TCP socket (close-on-exec) on `ip`, a loopback address, at a
// port the system picks; the port goes to `*port`. Throws when the address
// cannot be bound.
int listenLoopback(int* port, const std::string& ip = "127.0.0.1");

// A port on 127.0.0.1 where nothing listens.
int closedPort();

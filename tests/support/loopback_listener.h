#pragma once

// A TCP socket listening on 127.0.0.1:`port`, for tests that hold a port against the program
// under test or that the program connects to.

#include <cstdint>

namespace zolvo::test {

// The listening descriptor (close-on-exec), or -1 when the port cannot be had.
int listenOnLoopback(std::uint16_t port);

}  // namespace zolvo::test

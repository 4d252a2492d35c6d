// The status port that every agent of these tests binds: run first, once,
// the check fails the run at once when another program holds it.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(E2eStatusPort, NoOtherProgramHoldsIt) {
  try {
    e2e::requireStatusPortFree();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

// Listeners on the port at other addresses leave 127.0.0.1:1159 to the agents.
TEST(E2eStatusPort, ListenersOnOtherAddressesDoNotHoldIt) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  a.sin_port = htons(1159);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(listener, 1));
  const int listener6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(1159);
  const int v6only = 1;
  ASSERT_EQ(0, ::setsockopt(listener6, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only));
  const bool haveLoopback6 = ::bind(listener6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
  if (haveLoopback6) {
    ASSERT_EQ(0, ::listen(listener6, 1));
  }
  std::string error;
  try {
    e2e::requireStatusPortFree();
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::close(listener6);
  ::close(listener);
  EXPECT_EQ(error, "");
}

// A listener of this test program's own stands for the agent of `make run`:
// the tests do not wait for it, and say who holds the port and what to do.
TEST(E2eStatusPort, AnotherProgramOnItFailsATestAtOnce) {
  if (e2e::binDir().empty()) GTEST_SKIP() << "KESTRAD_BIN is not set";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(1159);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(listener, 1));
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  try {
    e2e::Machine machine;
  } catch (const std::exception& e) {
    error = e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  ::close(listener);
  EXPECT_EQ(error, "127.0.0.1:1159, the agents' status port, is held by process " + std::to_string(::getpid()) +
                       " (" + std::filesystem::read_symlink("/proc/self/exe").string() +
                       "): stop that program (the agent of `make run`) before the end-to-end tests, or run them in "
                       "a network namespace of their own");
  // Not the 30 s it gives an agent of an earlier test.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace

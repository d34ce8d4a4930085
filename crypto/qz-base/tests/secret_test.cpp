#include "qz_base/secret.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

using namespace qz_base;

TEST(PooledRandom, EveryDrawIsFresh) {
  // Draws of every size up to the pooled limit, and above it, across
  // several refills of the buffer: no 16-byte draw ever repeats and none is
  // all zeros (a wiped, unrefilled buffer would hand those out).
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 400; ++i) {
    const std::size_t n = 16 + static_cast<std::size_t>(i) % (kPooledRandomMax + 16);
    std::vector<std::uint8_t> out(n, 0);
    random_bytes_pooled(out);
    EXPECT_NE(out, std::vector<std::uint8_t>(n, 0)) << n;
    EXPECT_TRUE(seen.insert(std::vector<std::uint8_t>(out.begin(), out.begin() + 16)).second) << "draw " << i;
  }
  random_bytes_pooled({});
}

TEST(PooledRandom, ThreadsDrawDifferentBytes) {
  std::vector<std::array<std::uint8_t, 32>> draws(8);
  std::vector<std::thread> threads;
  for (auto& d : draws) threads.emplace_back([&d] { random_bytes_pooled(d); });
  for (auto& t : threads) t.join();
  const std::set<std::array<std::uint8_t, 32>> distinct(draws.begin(), draws.end());
  EXPECT_EQ(distinct.size(), draws.size());
}

TEST(PooledRandom, ForkedChildNeverRepeatsItsParentsBytes) {
  // The parent's buffer is filled before the fork; what the child draws next
  // must not be what the parent draws next.
  std::array<std::uint8_t, 32> warm{};
  random_bytes_pooled(warm);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<std::uint8_t, 32> child{};
    random_bytes_pooled(child);
    const bool sent = ::write(fds[1], child.data(), child.size()) == static_cast<ssize_t>(child.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 32> parent{};
  random_bytes_pooled(parent);
  std::array<std::uint8_t, 32> child{};
  std::size_t got = 0;
  while (got < child.size()) {
    const ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(parent, child);
}

#include "qz_core/runtime/util.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Event ids made after a fork must not repeat between parent and child: the
// random bits of a version-7 id are all that tells two ids of the same
// millisecond apart.
TEST(EventIds, ParentAndForkedChildDrawDifferentRandomBits) {
  (void)qz_core::util::new_event_id();  // the generator has drawn ahead
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = qz_core::util::new_event_id();
    const ssize_t n = ::write(fds[1], id.data(), id.size());
    ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  const std::string mine = qz_core::util::new_event_id();
  std::string theirs(36, '\0');
  ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), 36);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fds[0]);
  ::close(fds[1]);
  // The last 48 bits are random in both ways an id is made (new
  // millisecond, or an increment within one).
  EXPECT_NE(mine.substr(24), theirs.substr(24)) << mine << " vs " << theirs;
}

TEST(EventIds, IncreaseAndAreVersion7) {
  std::string last;
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = qz_core::util::new_event_id();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_EQ(id[14], '7');
    ASSERT_TRUE(std::strchr("89ab", id[19]) != nullptr);
    ASSERT_GT(id, last);
    last = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace

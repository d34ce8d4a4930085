/*
 * Checks the poisoning locks. An exception that unwinds a PoisonMutex guard poisons it, and every
 * later lock then throws a Panic reading the lock's name plus " poisoned". A PoisonRwLock is
 * poisoned by an unwinding writer but not by an unwinding reader. Guards also serialise concurrent
 * increments.
 */
#include "qz_base/sync.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using qz_base::Panic;
using qz_base::PoisonMutex;
using qz_base::PoisonRwLock;

TEST(PoisonMutex, UnwindingHolderPoisonsForEveryoneAfter) {
  PoisonMutex<int> m("chain state mutex", 1);
  EXPECT_THROW(
      {
        auto g = m.lock();
        *g = 2;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  try {
    (void)m.lock();
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "chain state mutex poisoned");
  }
  // The panic itself must not leave the mutex locked.
  EXPECT_THROW((void)m.lock(), Panic);
  // On the poisoned mutex this reports false rather than throwing.
  EXPECT_FALSE(m.try_lock_unpoisoned([](int&) {}));
}

TEST(PoisonMutex, SerialisesThreads) {
  PoisonMutex<long> m("counter mutex", 0L);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++*m.lock();
    });
  for (auto& t : ts) t.join();
  // Four threads times 10000 increments: a lost update would leave the total below 40000.
  EXPECT_EQ(*m.lock(), 40000);
}

TEST(PoisonRwLock, OnlyWritersPoison) {
  PoisonRwLock<int> l("group state RwLock", 5);
  EXPECT_THROW(
      {
        auto r = l.read();
        throw std::runtime_error("reader fails");
      },
      std::runtime_error);
  // The reader's unwinding left the lock usable and the value unchanged.
  EXPECT_EQ(*l.read(), 5);
  EXPECT_THROW(
      {
        auto w = l.write();
        throw std::runtime_error("writer fails");
      },
      std::runtime_error);
  try {
    (void)l.read();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "group state RwLock poisoned");
  }
}

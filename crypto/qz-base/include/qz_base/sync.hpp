#pragma once
// Mutex wrappers that remember being unwound through. A holder that leaves
// its critical section by an exception may have left the guarded data half
// updated; every later lock attempt then panics with the lock's name
// ("<name> poisoned") instead of working on broken state.
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "qz_base/panic.hpp"

namespace qz_base {

namespace detail {
// Marks `poisoned` when destroyed during stack unwinding that began after
// the guard was constructed.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned) : poisoned_(&poisoned), depth_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > depth_) *poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool* poisoned_;
  int depth_;
};
}  // namespace detail

// A value of type T behind a mutex. Access only through lock().
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), lock_(owner->mutex_), poison_(owner->poisoned_) {
      if (owner->poisoned_) panic(std::string(owner->name_) + " poisoned");
    }
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    detail::PoisonOnUnwind poison_;
  };

  template <class... Args>
  explicit PoisonMutex(const char* name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}

  // Locks; panics with "<name> poisoned" when a previous holder unwound.
  Guard lock() { return Guard(this); }
  // Locks and reports poisoning instead of panicking (for callers that may
  // silently skip their work).
  bool try_lock_unpoisoned(const auto& fn) {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_) return false;
    detail::PoisonOnUnwind p(poisoned_);
    fn(value_);
    return true;
  }
  bool is_poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

// A value of type T behind a reader-writer lock. Only writers poison it:
// a reader cannot leave the value half-written.
template <class T>
class PoisonRwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonRwLock;
    explicit ReadGuard(PoisonRwLock* owner) : owner_(owner), lock_(owner->mutex_) {
      if (owner->poisoned_) panic(std::string(owner->name_) + " poisoned");
    }
    PoisonRwLock* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  class WriteGuard {
   public:
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonRwLock;
    explicit WriteGuard(PoisonRwLock* owner) : owner_(owner), lock_(owner->mutex_), poison_(owner->poisoned_) {
      if (owner->poisoned_) panic(std::string(owner->name_) + " poisoned");
    }
    PoisonRwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    detail::PoisonOnUnwind poison_;
  };

  template <class... Args>
  explicit PoisonRwLock(const char* name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}

  ReadGuard read() { return ReadGuard(this); }
  WriteGuard write() { return WriteGuard(this); }

 private:
  const char* name_;
  std::shared_mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace qz_base

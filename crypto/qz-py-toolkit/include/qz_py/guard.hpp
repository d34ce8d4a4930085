#pragma once
// The call boundary between the interpreter and C++ code, and the borrow
// flags of native objects.
//
// No C++ exception may cross into the interpreter. Every entry point runs
// its work through `boundary`: a set Python error (ErrorAlreadySet) becomes
// a NULL return; anything else thrown (a qz_base::Panic, a library
// exception) is a panic and becomes the binding layer's own panic
// exception, which derives from BaseException so that `except Exception`
// does not swallow a broken invariant.
//
// A guarded entry instead reports a panic as an ordinary exception of its
// own module: `guarded(cls, ...)` raises `cls` with
// "internal error (panic): " followed by the panic text.
//
// Running out of memory is no panic: std::bad_alloc, from anywhere below,
// becomes the interpreter's MemoryError at every entry, guarded or not. The
// unwinding has freed what the call had built, so the process goes on.
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "qz_py/ref.hpp"

namespace qz_py {

// The panic exception class ("_core.Panic", base BaseException), created
// once per process on first use. Borrowed.
PyObject* panic_exception();

// Sets the Python error for a caught C++ exception (never throws).
void set_panic_error(std::exception_ptr payload) noexcept;
void set_guarded_panic_error(PyObject* cls, std::exception_ptr payload) noexcept;

// Runs `work` (returning Ref) and hands its reference to the interpreter.
template <class F>
PyObject* boundary(F&& work) noexcept {
  try {
    return std::forward<F>(work)().release();
  } catch (const ErrorAlreadySet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (...) {
    set_panic_error(std::current_exception());
    return nullptr;
  }
}

// Inside `boundary`: runs `work` under the panic guard when `cls` is not
// NULL. Python errors pass through unchanged.
template <class F>
Ref guarded(PyObject* cls, F&& work) {
  if (cls == nullptr) return std::forward<F>(work)();
  try {
    return std::forward<F>(work)();
  } catch (const ErrorAlreadySet&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // MemoryError, set by `boundary`
  } catch (...) {
    set_guarded_panic_error(cls, std::current_exception());
    throw ErrorAlreadySet{};
  }
}

// ---- borrows ----

// Any number of shared borrows or one exclusive borrow of a native object.
// All calls hold the interpreter lock, so this matters for re-entry: Python
// code run by a call (an argument's __index__, say) calling back into the
// same object.
class BorrowFlag {
 public:
  bool try_shared() noexcept;
  bool try_exclusive() noexcept;
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }
  std::intptr_t state() const noexcept { return state_.load(std::memory_order_acquire); }

 private:
  static constexpr std::intptr_t kExclusive = -1;
  std::atomic<std::intptr_t> state_{0};
};

// RAII borrows of `owner`'s flag. A conflict is the borrow error:
// RuntimeError naming the owner's type (e.g. "PublisherState is in use by
// another call and cannot be changed now"), then ErrorAlreadySet.
class SharedBorrow {
 public:
  SharedBorrow(BorrowFlag& flag, PyObject* owner);
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() { flag_->release_shared(); }

 private:
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  ExclusiveBorrow(BorrowFlag& flag, PyObject* owner);
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() { flag_->release_exclusive(); }

 private:
  BorrowFlag* flag_;
};

}  // namespace qz_py

#pragma once
// Broken invariants (a poisoned lock, a failed random source) end the current
// call by throwing Panic. Guarded entries at the Python boundary turn it into
// an exception; nothing inside the engine catches it except handler fan-out.
#include <exception>
#include <stdexcept>
#include <string>

namespace qz_base {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void panic(std::string message) { throw Panic(std::move(message)); }

// Text of a caught panic: the payload's text when it carries one, else
// "panic with non-string payload". Lives here rather than in the engine so
// the binding toolkit can report panics without linking the engine.
std::string panic_message(std::exception_ptr payload);

}  // namespace qz_base

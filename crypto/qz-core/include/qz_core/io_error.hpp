#pragma once
// The operating system's (or the I/O layer's) error value, as reported by
// the Storage operations. It keeps the OS error number, so that texts can
// read "<description> (os error N)".
#include <cerrno>
#include <string>

namespace qz_core {

enum class IoErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  Interrupted,
  UnexpectedEof,
  WriteZero,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;        // errno, 0 when the error did not come from the OS
  std::string message;    // own text, used when there is no OS error

  // From errno (the kind is derived from the number).
  static IoError from_errno(int code);
  static IoError last_os_error() { return from_errno(errno); }
  static IoError custom(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

  // "No such file or directory (os error 2)", or the own text.
  std::string text() const;
  bool operator==(const IoError&) const = default;
};

}  // namespace qz_core

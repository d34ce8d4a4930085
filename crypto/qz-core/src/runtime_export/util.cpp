// Small helpers of export and absorb: time texts, the project name, the
// rejected receipt.
#include <time.h>

#include <cstdio>
#include <filesystem>

#include "qz_base/codec.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime_export.hpp"

namespace qz_core::runtime_export {

namespace util {

// Current UTC time with milliseconds; tv_nsec / 1000000 stays within 0 to 999, so "%03ld" always
// gives three digits.
std::string now_iso_millis() {
  struct timespec ts{};
  struct tm tm{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ::gmtime_r(&ts.tv_sec, &tm) == nullptr) {
    return "1970-01-01T00:00:00.000+00:00";
  }
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld+00:00", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  // A four-digit year gives 10 date, 1 "T", 8 time, 4 millisecond and 6 offset characters, 29 in
  // all; any other length falls back to the epoch text, so callers always get this fixed shape.
  if (n != 29) return "1970-01-01T00:00:00.000+00:00";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string backup_stamp() {
  const time_t now = ::time(nullptr);
  struct tm tm{};
  // A failed clock read returns -1 and falls back to the epoch stamp.
  if (now == static_cast<time_t>(-1) || ::gmtime_r(&now, &tm) == nullptr) return "19700101T000000Z";
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // "YYYYMMDDTHHMMSSZ" is 8 + 1 + 6 + 1 = 16 characters.
  if (n != 16) return "19700101T000000Z";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace util

std::string hex_lower(std::span<const std::uint8_t, 32> bytes) { return qz_base::hex_encode(bytes); }

std::string project_name(const Runtime& rt) {
  const std::filesystem::path dir(rt.as_given().yaml_dir);
  const std::string name = dir.filename().string();
  // The last path component names the project; a trailing separator gives an empty filename and
  // thus "default".
  if (name.empty() || name == "." || name == ".." || !qz_base::is_utf8(name)) return "default";
  return name;
}

namespace receipts {

// Only the kind, status and reason are set; every other receipt field keeps its default.
AbsorbReceipt rejected_receipt(qzpkg::ManifestKind kind, std::string reason) {
  AbsorbReceipt r;
  r.kind = std::string(qzpkg::wire_name(kind));
  r.legacy_status = "rejected";
  r.legacy_reason = std::move(reason);
  return r;
}

}  // namespace receipts

}  // namespace qz_core::runtime_export

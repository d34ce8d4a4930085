#include "qz_core/runtime/util.hpp"

#include <time.h>

#include <array>
#include <cstdio>
#include <cstdint>

#include "qz_base/codec.hpp"
#include "qz_base/secret.hpp"
#include "qz_base/sync.hpp"

namespace qz_core::util {

namespace {


void put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::string format_now(std::string_view zone_suffix) {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm{};
  const time_t secs = ts.tv_sec;
  ::gmtime_r(&secs, &tm);
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) {
    // Outside four digits: let the general formatter widen the year.
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%06ld", year, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
    std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    out.append(zone_suffix);
    return out;
  }
  // "YYYY-MM-DDTHH:MM:SS.ffffff"
  std::string out(26, '\0');
  char* p = out.data();
  put_digits(p, static_cast<unsigned>(year), 4);
  p[4] = '-';
  put_digits(p + 5, static_cast<unsigned>(tm.tm_mon + 1), 2);
  p[7] = '-';
  put_digits(p + 8, static_cast<unsigned>(tm.tm_mday), 2);
  p[10] = 'T';
  put_digits(p + 11, static_cast<unsigned>(tm.tm_hour), 2);
  p[13] = ':';
  put_digits(p + 14, static_cast<unsigned>(tm.tm_min), 2);
  p[16] = ':';
  put_digits(p + 17, static_cast<unsigned>(tm.tm_sec), 2);
  p[19] = '.';
  put_digits(p + 20, static_cast<unsigned>(ts.tv_nsec / 1000), 6);
  out.append(zone_suffix);
  return out;
}

std::uint64_t unix_millis() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::uint64_t load_u64(const std::uint8_t* b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// The last id handed out: its millisecond and its 74 bits after the
// version and variant (12 in `a`, 62 in `b`).
struct V7State {
  std::uint64_t ms = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
};

qz_base::PoisonMutex<V7State>& v7_state() {
  static qz_base::PoisonMutex<V7State> state{"event id generator mutex"};
  return state;
}

constexpr std::uint64_t kMask62 = (std::uint64_t{1} << 62) - 1;
constexpr std::uint64_t kMask12 = (std::uint64_t{1} << 12) - 1;
constexpr std::uint64_t kMask48 = (std::uint64_t{1} << 48) - 1;

std::string uuid_text(const std::array<std::uint8_t, 16>& u, bool hyphens) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(qz_base::hex_digit(u[i] >> 4));
    out.push_back(qz_base::hex_digit(u[i]));
  }
  return out;
}

}  // namespace

std::string current_timestamp() { return format_now("Z"); }
std::string current_timestamp_rfc3339() { return format_now("+00:00"); }

qz_base::Digest32 sha2_256(ByteView bytes) { return qz_base::sha256(bytes); }

std::string new_event_id() {
  std::uint64_t ms, a, b;
  {
    // The pooled source draws ahead (one call to the random source costs as
    // much as a few dozen ids) and discards what a forked child inherited,
    // so parent and child never continue with the same bytes.
    std::array<std::uint8_t, 16> random{};
    qz_base::random_bytes_pooled(random);
    const std::uint8_t* r = random.data();
    auto st = v7_state().lock();
    const std::uint64_t now = unix_millis() & kMask48;
    if (now > st->ms) {
      st->ms = now;
      // The top bit of the 12 stays clear, so the same millisecond leaves
      // room for many more ids before it has to borrow the next one.
      st->a = (static_cast<std::uint64_t>(r[0]) << 8 | r[1]) & (kMask12 >> 1);
      st->b = load_u64(r + 8) & kMask62;
    } else {
      // Same millisecond, or the clock stepped back: continue from the last
      // id with a random increment of up to 32 bits.
      const std::uint64_t inc = (load_u64(r) & 0xFFFFFFFFu) + 1;
      st->b += inc;
      if (st->b > kMask62) {
        st->b &= kMask62;
        if (++st->a > kMask12) {
          st->a = 0;
          st->ms = (st->ms + 1) & kMask48;
        }
      }
    }
    ms = st->ms;
    a = st->a;
    b = st->b;
  }
  std::array<std::uint8_t, 16> u{};
  for (int i = 0; i < 6; ++i) u[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  u[6] = static_cast<std::uint8_t>(0x70 | (a >> 8));
  u[7] = static_cast<std::uint8_t>(a);
  u[8] = static_cast<std::uint8_t>(0x80 | (b >> 56));
  for (int i = 9; i < 16; ++i) u[i] = static_cast<std::uint8_t>(b >> (8 * (15 - i)));
  return uuid_text(u, true);
}

std::string new_run_id() {
  std::array<std::uint8_t, 16> u{};
  qz_base::random_bytes(u);
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return uuid_text(u, false);
}

}  // namespace qz_core::util

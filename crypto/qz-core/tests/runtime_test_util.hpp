#pragma once
// Fixtures of the runtime tests: a ceremony directory with its keystore
// (built through the engine's own key APIs) and its configuration file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_core/json.hpp"
#include "qz_core/log_level.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/signing.hpp"
#include "qz_ryx/publisher.hpp"

namespace qz_test {

inline constexpr const char* kZeroSeedDid = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";

// Writes a secret file with mode 0600.
inline void put_secret(const std::string& path, qz_core::ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

inline void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set_env(name, value);
  }
  ~ScopedEnv() { set_env(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A device key seed of 32 equal bytes.
inline std::array<std::uint8_t, 32> seed_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return seed;
}

// A ceremony directory: "qz.yaml" beside "keys/".
class Ceremony {
 public:
  // `seed` = the device key seed; the index master key is 32 bytes of 0x42.
  explicit Ceremony(std::array<std::uint8_t, 32> seed = {}) : seed_(seed) {
    std::filesystem::create_directories(keys());
    put_secret(keys() + "/local.private", seed_);
    index_master_.fill(0x42);
    put_secret(keys() + "/index_master.key", index_master_);
    did_ = qz_core::DeviceKey::from_private_bytes(seed_)->did();
  }

  std::string dir() const { return tmp_.path(); }
  std::string keys() const { return tmp_.path() + "/keys"; }
  std::string yaml() const { return tmp_.path() + "/qz.yaml"; }
  std::string main_log() const { return tmp_.path() + "/.qz/logs/qz.ndjson"; }
  const std::string& did() const { return did_; }
  const std::array<std::uint8_t, 32>& index_master() const { return index_master_; }

  // Writes qz.yaml: the ceremony, keystore and device blocks, then `rest`.
  void write_config(const std::string& rest, const std::string& ceremony_extra = "") const {
    std::ostringstream y;
    y << "ceremony:\n  id: c1\n  cipher: ryx\n" << ceremony_extra << "keystore:\n  path: ./keys\n"
      << "device:\n  device_identity: " << did_ << "\n"
      << rest;
    put(yaml(), y.str());
  }

  // A ryx publisher for `group` with `kits` reader kits minted; the state
  // is stored as "<group>.ryx.state" and the first kit as "<group>.ryx.mykit".
  // Returns the minted kits' bytes.
  std::vector<qz_core::Bytes> make_ryx_group(const std::string& group, int kits = 1, bool store_state = true,
                                             bool store_kit = true) const {
    auto state = qz_ryx::PublisherState::create();
    std::vector<qz_core::Bytes> out;
    for (int i = 0; i < kits; ++i) {
      auto kit = state.mint();
      if (!kit) throw std::runtime_error("mint failed");
      auto bytes = kit->to_bytes();
      out.emplace_back(bytes->span().begin(), bytes->span().end());
    }
    if (store_state) {
      const auto sb = state.to_bytes();
      put_secret(keys() + "/" + group + ".ryx.state", sb.span());
    }
    if (store_kit && !out.empty()) put_secret(keys() + "/" + group + ".ryx.mykit", out.front());
    return out;
  }

 private:
  TempDir tmp_;
  std::array<std::uint8_t, 32> seed_;
  std::array<std::uint8_t, 32> index_master_{};
  std::string did_;
};

// The environment every runtime test wants: no stdout handler, a fixed run
// id, the level threshold back at 10.
class RuntimeEnv {
 public:
  explicit RuntimeEnv(const char* run_id = "r1") : no_stdout_("QZ_NO_STDOUT", "1"), run_id_("QZ_RUN_ID", run_id) {
    qz_core::LOG_LEVEL_THRESHOLD.store(10);
  }
  ~RuntimeEnv() { qz_core::LOG_LEVEL_THRESHOLD.store(10); }

 private:
  ScopedEnv no_stdout_;
  ScopedEnv run_id_;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

inline qz_core::Json obj(std::initializer_list<std::pair<const char*, qz_core::Json>> members) {
  qz_core::Json o = qz_core::Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// A runtime built from the ceremony's configuration; a failure throws, so
// a test sees the engine's message.
inline std::shared_ptr<qz_core::Runtime> init(const Ceremony& c) {
  auto rt = qz_core::Runtime::init_with_options(c.yaml());
  if (!rt) throw std::runtime_error("init failed: " + rt.error().message());
  return *rt;
}

}  // namespace qz_test

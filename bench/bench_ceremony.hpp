/*
 * Builds a throwaway ceremony for the benchmarks in a fresh temporary directory. It holds a fixed
 * device seed, a fixed index master key, a newly created ryx publisher state with one minted kit,
 * and a qz.yaml that points at them, and a Runtime is started on that config. Any failure during
 * setup aborts the process. The destructor drops the runtime before deleting the directory.
 */
#pragma once
// Shared by the engine benchmarks: a ceremony directory built from scratch
// (one ryx group "default" with the fields f1..f5 routed to it).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "qz_core/runtime.hpp"
#include "qz_core/signing.hpp"
#include "qz_ryx/publisher.hpp"

namespace qz_bench {

inline void put_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A failed open or a short write aborts the process. The file is created owner-only (0600) and
  // truncated if it already exists.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// `ceremony_extra` is appended to the ceremony block (e.g. "  sign: false\n").
class BenchCeremony {
 public:
  BenchCeremony(const char* name, const std::string& ceremony_extra) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to live in a writable
    // buffer before dir_ takes the final name.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/keys");
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 9;
    put_file(dir_ + "/keys/local.private", seed);
    std::array<std::uint8_t, 32> master{};
    master.fill(0x42);
    put_file(dir_ + "/keys/index_master.key", master);
    auto state = qz_ryx::PublisherState::create();
    auto kit = state.mint();
    put_file(dir_ + "/keys/default.ryx.state", state.to_bytes().span());
    put_file(dir_ + "/keys/default.ryx.mykit", (*kit).to_bytes()->span());
    // The device identity written into the config comes from the same seed stored in
    // local.private, so the two agree.
    const std::string did = qz_core::DeviceKey::from_private_bytes(seed)->did();
    std::ofstream(dir_ + "/qz.yaml") << "ceremony:\n  id: bench\n  cipher: ryx\n" << ceremony_extra
                                     << "keystore:\n  path: ./keys\ndevice:\n  device_identity: " << did
                                     << "\npublic_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n"
                                     << "    fields: [f1, f2, f3, f4, f5]\n";
    auto rt = qz_core::Runtime::init_with_options(dir_ + "/qz.yaml");
    if (!rt) {
      std::fprintf(stderr, "init failed: %s\n", rt.error().message().c_str());
      std::abort();
    }
    runtime_ = std::move(*rt);
  }
  ~BenchCeremony() {
    // The runtime is released before its directory is removed. Errors from the removal are
    // ignored.
    runtime_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  BenchCeremony(const BenchCeremony&) = delete;
  BenchCeremony& operator=(const BenchCeremony&) = delete;

  qz_core::Runtime& runtime() { return *runtime_; }
  const qz_core::Runtime& runtime() const { return *runtime_; }

 private:
  std::string dir_;
  std::shared_ptr<qz_core::Runtime> runtime_;
};


}  // namespace qz_bench

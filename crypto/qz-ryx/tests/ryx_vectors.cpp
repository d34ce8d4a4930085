// Test-only bridge for the cross-check against the independent Python model.
// All values travel as lower-case hex on the command line and on stdout:
//
//   ryx_vectors kit <seed> <leaf>                      the kit of <leaf>
//   ryx_vectors state <seed> <revoked>                 the publisher state bytes
//   ryx_vectors encrypt <seed> <revoked> <pt> <aad>    a ciphertext
//   ryx_vectors decrypt <kit> <ciphertext> <aad>       the plaintext, or the
//                                                      error message on stderr
//                                                      and exit status 3
//
// <revoked> is a comma-separated list of leaf numbers, or "-" for none.
#include <cstdlib>
#include <iostream>
#include <string>

#include "qz_base/codec.hpp"
#include "qz_ryx/ryx.hpp"

namespace {

using qz_ryx::PublisherState;

[[noreturn]] void usage() {
  std::cerr << "usage: ryx_vectors kit|state|encrypt|decrypt ...\n";
  std::exit(2);
}

std::vector<std::uint8_t> unhex(const char* text) {
  auto r = qz_base::hex_decode(text);
  if (!r) {
    std::cerr << "bad hex: " << r.error().message << "\n";
    std::exit(2);
  }
  return *r;
}

PublisherState state_from(const char* seed_hex, const char* revoked) {
  const auto seed = unhex(seed_hex);
  if (seed.size() != 32) usage();
  PublisherState st = PublisherState::create(std::span<const std::uint8_t, 32>(seed.data(), 32));
  const std::string list = revoked;
  if (list != "-") {
    std::size_t pos = 0;
    while (pos <= list.size()) {
      const std::size_t end = std::min(list.find(',', pos), list.size());
      if (!st.revoke_by_leaf(std::stoull(list.substr(pos, end - pos)))) usage();
      pos = end + 1;
    }
  }
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string cmd = argv[1];
  if (cmd == "kit" && argc == 4) {
    PublisherState st = state_from(argv[2], "-");
    const std::uint64_t leaf = std::stoull(argv[3]);
    for (std::uint64_t l = 0; l < leaf; ++l) (void)st.mint().value();
    std::cout << qz_base::hex_encode(st.mint().value().to_bytes().value().span()) << "\n";
  } else if (cmd == "state" && argc == 4) {
    std::cout << qz_base::hex_encode(state_from(argv[2], argv[3]).to_bytes().span()) << "\n";
  } else if (cmd == "encrypt" && argc == 6) {
    const PublisherState st = state_from(argv[2], argv[3]);
    const auto ct = st.encrypt_with_aad(unhex(argv[4]), unhex(argv[5])).value();
    std::cout << qz_base::hex_encode(ct.to_bytes().value()) << "\n";
  } else if (cmd == "decrypt" && argc == 5) {
    const auto kit_bytes = unhex(argv[2]);
    auto kit = qz_ryx::ReaderKit::from_bytes(kit_bytes);
    auto ct = qz_ryx::Ciphertext::from_bytes(unhex(argv[3]));
    if (!kit || !ct) {
      std::cerr << (kit ? ct.error() : kit.error()).message() << "\n";
      return 3;
    }
    auto pt = kit->decrypt_with_aad(*ct, unhex(argv[4]));
    if (!pt) {
      std::cerr << pt.error().message() << "\n";
      return 3;
    }
    std::cout << qz_base::hex_encode(*pt) << "\n";
  } else {
    usage();
  }
  return 0;
}

// Secret-independence of the scalar multiplications and the pairing,
// checked with valgrind memcheck: the secret inputs are marked undefined,
// and memcheck then reports every branch and every memory address that
// depends on them. Outside valgrind the test skips; run it with
//   valgrind ./qz_bls12_381_tests --gtest_filter='ConstantTime.*'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "test_util.hpp"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define QZ_BLS12_381_MEMCHECK 1
#else
#define QZ_BLS12_381_MEMCHECK 0
#endif

namespace qz_bls12_381::test {
namespace {

#if QZ_BLS12_381_MEMCHECK
template <class T>
void mark_secret(T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof(v));
}
template <class T>
void mark_public(T& v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
}
#endif

TEST(ConstantTime, SecretsDriveNoBranchAndNoAddress) {
#if !QZ_BLS12_381_MEMCHECK
  GTEST_SKIP() << "valgrind headers not installed";
#else
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "meaningful only under valgrind memcheck";
#if QZ_BLS12_381_MULX
  // The kernel under check, as the test run asked for it.
  const char* kernel = std::getenv("QZ_BLS12_381_ARITH");
  if (kernel != nullptr) {
    EXPECT_EQ(detail::use_mulx, std::string_view(kernel) == "mulx");
  }
  std::printf("field kernels: %s\n", detail::use_mulx ? "BMI2/ADX assembly" : "portable");
#endif
  Rng rng(31);
  const G1 p = G1::generator().mul(rng.scalar());
  const G2 q = G2::generator().mul(rng.scalar());
  const GT g = pairing(p, q);
  const unsigned long before = VALGRIND_COUNT_ERRORS;

  std::array<std::uint8_t, 64> wide;
  for (auto& b : wide) b = static_cast<std::uint8_t>(rng.next());
  mark_secret(wide);
  Scalar k = Scalar::from_wide_le(wide);  // reduction of secret bytes

  G1 kp = p.mul(k);
  G2 kq = q.mul(k);
  GT gk = g.pow(k);
  // Pairings of secret points (a private key's components). Z is declared
  // public here: its only secret-dependent use is the documented test for
  // the point at infinity, which skips that term.
  G1 sp = kp;
  G2 sq = kq;
  mark_public(sp.z);
  mark_public(sq.z);
  GT e1 = pairing(sp, q);
  GT e2 = pairing(p, sq);
  // A public scalar times a secret point (a key component times an
  // identity hash): the signed window follows the scalar alone.
  const Scalar id = rng.scalar();
  G1 kp_id = kp.mul_public(id);
  G2 kq_id = kq.mul_public(id);

  mark_public(kp_id);
  mark_public(kq_id);
  mark_public(kp);
  mark_public(kq);
  mark_public(gk);
  mark_public(e1);
  mark_public(e2);
  EXPECT_EQ(VALGRIND_COUNT_ERRORS, before);

  // And the values are right.
  Scalar k_pub = k;
  mark_public(k_pub);
  EXPECT_TRUE(kp == p.mul(k_pub));
  EXPECT_TRUE(kq == q.mul(k_pub));
  EXPECT_TRUE(e1 == e2);
  EXPECT_TRUE(gk == g.pow(k_pub));
  EXPECT_TRUE(kp_id == kp.mul(id));
  EXPECT_TRUE(kq_id == kq.mul(id));
#endif
}

}  // namespace
}  // namespace qz_bls12_381::test

// The journal of this device's own records: sets that add up whatever the
// order, a torn last record passed over and cut at the next append, and a
// file of another device or format that keeps nothing.
#include <gtest/gtest.h>

#include "fs_test_util.hpp"
#include "qz_core/config.hpp"
#include "qz_core/fs_storage.hpp"
#include "runtime/own_records_file.hpp"

namespace {

namespace rep = qz_core::admin_replay;
namespace orf = qz_core::own_records_file;
namespace delta = qz_core::admin_reduce::delta;

constexpr const char* kMe = "did:key:zMe";

rep::KeptRecords sample() {
  rep::KeptRecords r;
  r.add(delta::GroupAdded{"g", "ryx", "P", "t"});
  r.add(delta::EnrolmentAbsorbed{"h", "Q", "sha256:q", "t", "2026-01-02T00:00:00.000+00:00"});
  r.add(delta::EnrolmentAbsorbed{"h", "Q", "sha256:q0", "t", "2026-01-01T00:00:00.000+00:00"});
  r.add(delta::EnrolmentCompiled{"g", "C", "sha256:c", "t"});
  r.add(delta::RecipientAdded{"g", 3, "R", "sha256:k", "ryx"});
  r.add(delta::RecipientAdded{"g", 4, std::nullopt, "sha256:k", "ryx"});
  r.add(delta::RecipientRevoked{"g", 3, std::nullopt});
  return r;
}

struct Journal {
  qz_test::TempDir dir;
  qz_core::FsStorage storage;
  qz_core::Config config;
  std::string yaml_dir = dir.path();
  std::string main_log = dir / "qz.ndjson";
  std::string keys = dir.path();
  qz_core::GroupStates groups;
  orf::Sources src{{storage, config, yaml_dir, kMe, main_log}, keys, groups};
  std::string path = orf::path_in(keys);
};

TEST(OwnRecordsFile, RecordsAreSetsThatAddUpInAnyOrder) {
  const rep::KeptRecords all = sample();
  EXPECT_EQ(all.latest_as_of.at({"h", "Q"}), "2026-01-02T00:00:00.000+00:00");
  rep::KeptRecords half;
  half.add(delta::RecipientRevoked{"g", 3, std::nullopt});
  half.add(delta::GroupAdded{"g", "ryx", "P", "t"});
  EXPECT_FALSE(half.add(delta::GroupAdded{"g", "ryx", "P", "t"}));  // twice changes nothing
  const rep::KeptRecords rest = half.missing_from(all);
  EXPECT_FALSE(rest.revoked.contains({"g", 3}));
  EXPECT_TRUE(half.merge(rest));
  EXPECT_EQ(half, all);
  EXPECT_TRUE(all.missing_from(half).empty());
  EXPECT_FALSE(half.merge(all));

  rep::OwnRecords own(kMe, {});
  own.add_kept(all);
  // R's leaf is revoked; the recorded publishers and the peer are known.
  EXPECT_EQ(own.known(), (rep::Names{kMe, "C", "P", "Q"}));
  EXPECT_TRUE(own.revoked("g", 3));
}

TEST(OwnRecordsFile, KeptRecordsReadBackAndATornRecordIsPassedOverThenCut) {
  Journal j;
  EXPECT_EQ(orf::read(j.keys, kMe).value(), std::nullopt);
  ASSERT_TRUE(orf::ensure(j.src).has_value());  // made, empty: the logs hold nothing
  ASSERT_TRUE(orf::keep(j.src, sample()).has_value());
  EXPECT_EQ(orf::read(j.keys, kMe).value(), sample());
  struct stat st{};
  ASSERT_EQ(::stat(j.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A writer that died mid-record.
  const std::string whole = qz_test::get(j.path);
  qz_test::put(j.path, whole + R"({"kind":"peer","di)");
  EXPECT_EQ(orf::read(j.keys, kMe).value(), sample());
  rep::KeptRecords peer;
  peer.add(delta::EnrolmentCompiled{"g", "D", "sha256:d", "t"});
  ASSERT_TRUE(orf::keep(j.src, peer).has_value());
  EXPECT_EQ(qz_test::get(j.path), whole + "{\"kind\":\"peer\",\"did\":\"D\"}\n");
  rep::KeptRecords both = sample();
  both.merge(peer);
  EXPECT_EQ(orf::read(j.keys, kMe).value(), both);
}

TEST(OwnRecordsFile, AFileOfAnotherDeviceOrFormatKeepsNothingAndIsMadeAnew) {
  for (const char* head : {R"({"own_records":1,"device":"did:key:zOther"})",
                           R"({"own_records":2,"device":"did:key:zMe"})", "not json", ""}) {
    Journal j;
    qz_test::put(j.path, std::string(head) + "\n{\"kind\":\"peer\",\"did\":\"X\"}\n");
    EXPECT_EQ(orf::read(j.keys, kMe).value(), std::nullopt) << head;
    ASSERT_TRUE(orf::keep(j.src, sample()).has_value()) << head;
    EXPECT_EQ(orf::read(j.keys, kMe).value(), sample()) << head;
  }
}

}  // namespace

namespace {

TEST(OwnRecordsFile, AReaderWithAMarkReadsOnlyWhatWasAppendedSince) {
  Journal j;
  ASSERT_TRUE(orf::keep(j.src, sample()).has_value());
  orf::Mark mark;
  EXPECT_EQ(orf::read(j.keys, kMe, &mark).value(), sample());
  EXPECT_EQ(mark.offset, qz_test::get(j.path).size());
  // Nothing new: nothing read.
  EXPECT_EQ(orf::read(j.keys, kMe, &mark).value(), rep::KeptRecords{});

  // A record being written is taken once it is whole.
  const std::string whole = qz_test::get(j.path);
  qz_test::put(j.path, whole + R"({"kind":"peer","di)");
  EXPECT_EQ(orf::read(j.keys, kMe, &mark).value(), rep::KeptRecords{});
  qz_test::put(j.path, whole + "{\"kind\":\"peer\",\"did\":\"D\"}\n");
  rep::KeptRecords peer;
  peer.add(delta::EnrolmentCompiled{"g", "D", "sha256:d", "t"});
  EXPECT_EQ(orf::read(j.keys, kMe, &mark).value(), peer);

  // A file made anew in its place is read whole, its header checked again.
  std::filesystem::remove(j.path);
  qz_test::put(j.path, R"({"own_records":1,"device":"did:key:zOther"})" "\n{\"kind\":\"peer\",\"did\":\"X\"}\n");
  EXPECT_EQ(orf::read(j.keys, kMe, &mark).value(), std::nullopt);
  std::filesystem::remove(j.path);
  EXPECT_EQ(orf::read(j.keys, kMe, &mark).value(), std::nullopt);
  ASSERT_TRUE(orf::keep(j.src, peer).has_value());
  EXPECT_EQ(orf::read(j.keys, kMe, &mark).value(), peer);
}

}  // namespace

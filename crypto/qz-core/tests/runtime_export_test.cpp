// Helpers of export and absorb: time texts, backups that never replace an
// earlier backup, and replaces that keep one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "fs_test_util.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/body_encryption.hpp"
#include "qz_core/runtime_export.hpp"
#include "qz_core/runtime.hpp"
#include "runtime_export/files.hpp"
#include "runtime_test_util.hpp"

namespace qz_core::runtime_export {
namespace {

TEST(RuntimeExportUtil, TimeTextsAndDigests) {
  EXPECT_TRUE(std::regex_match(util::now_iso_millis(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00)")));
  EXPECT_TRUE(std::regex_match(util::backup_stamp(), std::regex(R"(\d{8}T\d{6}Z)")));
  EXPECT_EQ(hex_lower(std::array<std::uint8_t, 32>{}), std::string(64, '0'));
}

TEST(RuntimeExportFiles, BackupsWithinOneStampAreAllKept) {
  qz_test::TempDir dir;
  const std::string target = dir / "g.ryx.mykit";
  for (std::string_view content : {"one", "two", "three"}) {
    ASSERT_TRUE(files::write_file(target, ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                                  FileMode::Secret));
    ASSERT_TRUE(files::move_aside(target, "20260314T091502Z"));
  }
  auto names = files::regular_files_sorted(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"g.ryx.mykit.previous.20260314T091502Z",
                                              "g.ryx.mykit.previous.20260314T091502Z.1",
                                              "g.ryx.mykit.previous.20260314T091502Z.2"}));
  EXPECT_EQ(*files::read_file(dir / "g.ryx.mykit.previous.20260314T091502Z"), (Bytes{'o', 'n', 'e'}));
  EXPECT_FALSE(files::move_aside(dir / "missing", "x"));
}

// A replace keeps the old file as a second name until the new one takes its
// place; a second name an interrupted replace left is that replace's backup,
// not a file to back up again.
TEST(RuntimeExportFiles, ReplacingKeepsOneBackupOfTheOldFile) {
  using qz_test::bv;
  using qz_test::get;
  qz_test::TempDir dir;
  const std::string target = dir / "qz.yaml";
  const std::string stamp = "20260314T091502Z";
  qz_test::put(target, "old");
  qz_test::put(target + ".previous." + stamp, "an earlier backup");
  ASSERT_TRUE(files::replace_keeping_backup(target, bv("new"), FileMode::Normal, stamp));
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(qz_test::mode_of(target), 0644u);
  EXPECT_EQ(get(target + ".previous." + stamp), "an earlier backup");
  EXPECT_EQ(get(target + ".previous." + stamp + ".1"), "old");

  // Stopped after its link: the file is still there, under two names.
  ASSERT_EQ(::link(target.c_str(), (target + ".previous.20260101T000000Z").c_str()), 0);
  ASSERT_TRUE(files::replace_keeping_backup(target, bv("newer"), FileMode::Secret, stamp));
  EXPECT_EQ(get(target), "newer");
  EXPECT_EQ(qz_test::mode_of(target), 0600u);
  EXPECT_EQ(get(target + ".previous.20260101T000000Z"), "new");
  EXPECT_EQ(qz_test::names_in(dir.path()),
            (std::vector<std::string>{"qz.yaml", "qz.yaml.previous.20260101T000000Z", "qz.yaml.previous." + stamp,
                                      "qz.yaml.previous." + stamp + ".1"}));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}


// Two devices of one ceremony: an agent kit bundle minted by A for B
// installs on B and records who enrolled B, after which A's admin lines
// reach B by snapshot.
TEST(RuntimeExportExchange, AgentBundleThenSnapshotBetweenDevices) {
  qz_test::RuntimeEnv env;
  qz_test::TempDir tmp;
  const qz_test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  std::array<std::uint8_t, 32> seed_a{}, seed_b{};
  seed_a.fill(0x0a);
  seed_b.fill(0x0b);
  qz_test::Ceremony a(seed_a), b(seed_b);
  a.make_ryx_group("default");
  a.make_ryx_group("qz.agents");
  const std::string config = "public_fields: [run_id, vault_identity, project_id, linked_at, group, leaf_index, "
                             "recipient_identity, kit_sha256, cipher]\n"
                             "groups:\n  default:\n    cipher: ryx\n  qz.agents:\n    cipher: ryx\n";
  a.write_config(config);
  b.write_config("public_fields: [run_id]\ngroups: {}\n");
  auto ra = qz_test::init(a);
  auto rb = qz_test::init(b);
  ASSERT_TRUE(ra->vault_link("did:key:zV1", "p1"));
  ASSERT_TRUE(ra->vault_link("did:key:zV2", "p1"));

  const std::string snap = tmp / "snap.qzpkg";
  const auto export_snapshot = [&] {
    ExportOptions o;
    o.kind = qzpkg::ManifestKind::AdminLogSnapshot;
    ASSERT_TRUE(export_package(*ra, snap, std::move(o)));
  };
  // A snapshot needs a publisher B knows: none yet.
  export_snapshot();
  auto early = absorb(*rb, qzpkg::PackageSource::from_path(snap));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->legacy_status, "rejected");
  EXPECT_EQ(early->legacy_reason, "publisher \"" + a.did() + "\" is not a known device of this ceremony");

  const std::string bundle = tmp / "agent.qzpkg";
  auto written = admin_add_agent_runtime(*ra, b.did(), {"default"}, bundle, std::string("l"));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, bundle);
  EXPECT_EQ(*files::read_file(bundle + ".label"), (Bytes{'l'}));
  auto installed = absorb(*rb, qzpkg::PackageSource::from_path(bundle));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->legacy_status, "enrolment_applied");
  EXPECT_EQ(installed->accepted_count, 2u);
  EXPECT_TRUE(files::is_regular_file(b.keys() + "/qz.agents.ryx.mykit"));
  // The staging folder is gone.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("qz-agent-bundle-")) << entry.path();
  }
  auto state = rb->admin_state();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->enrolments.size(), 2u);
  for (const AdminEnrolment& e : state->enrolments) {
    EXPECT_EQ(e.peer_identity, a.did());
    EXPECT_EQ(e.status, "absorbed");
    EXPECT_EQ(e.package_sha256, "sha256:" + hex_lower(qz_base::sha256(*files::read_file(bundle))));
  }

  export_snapshot();
  auto r = absorb(*rb, qzpkg::PackageSource::from_path(snap));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->accepted_count, 5u);  // the ceremony's init, the two links, the two kits
  EXPECT_EQ(r->legacy_reason, "");
  ASSERT_TRUE(r->derived_state);
  EXPECT_EQ(r->derived_state->vault_links.size(), 2u);

  auto undeclared = admin_add_agent_runtime(*ra, b.did(), {"nope"}, tmp / "x.qzpkg", std::nullopt);
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().message(),
            "invalid configuration: admin_add_agent_runtime: group \"nope\" is not declared in this ceremony's yaml "
            "(known: [\"default\", \"qz.agents\"])");
}

// A snapshot whose manifest would pass the size limit absorb reads leaves
// the admin state out, keeps an encrypted body's description, and reads
// back; its body carries every line.
TEST(RuntimeExportSnapshot, StateTooLargeForTheManifestIsLeftOut) {
  qz_test::RuntimeEnv env;
  qz_test::TempDir tmp;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x0a);
  qz_test::Ceremony a(seed);
  a.write_config("public_fields: [run_id, vault_identity, project_id, linked_at]\ngroups: {}\n");
  auto ra = qz_test::init(a);
  for (int i = 0; i < 16000; ++i) {
    Json fields = Json::object();
    fields["vault_identity"] = "did:key:zV" + std::to_string(i);
    fields["project_id"] = "p";
    fields["linked_at"] = "2026-03-01T00:00:00Z";
    ASSERT_TRUE(ra->emit("info", "qz.vault.linked", std::move(fields)));
  }
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    const std::string path = tmp / (encrypted ? "enc.qzpkg" : "plain.qzpkg");
    ExportOptions o;
    o.kind = qzpkg::ManifestKind::AdminLogSnapshot;
    if (encrypted) o.encrypt_body_with = qz_base::SecretArray<32>::random();
    auto written = export_package(*ra, path, std::move(o));
    ASSERT_TRUE(written) << written.error().message();
    auto pkg = qzpkg::zip_read::read_qzpkg(qzpkg::PackageSource::from_path(path));
    ASSERT_TRUE(pkg) << pkg.error().message();
    EXPECT_TRUE(qzpkg::sign::verify_manifest(pkg->manifest));
    EXPECT_EQ(pkg->manifest.event_count, 16001u);
    if (encrypted) {
      ASSERT_TRUE(pkg->manifest.state);
      ASSERT_EQ(pkg->manifest.state->size(), 1u);
      EXPECT_EQ(pkg->manifest.state->at("body_encryption").at("frame"), "qz-encrypted-body-v2-zip");
    } else {
      EXPECT_FALSE(pkg->manifest.state);
    }
  }
}

// Another device's lines past the manifest limit are left out of an
// encrypted snapshot too: the body is encrypted again without them, and its
// description in `state` is that of the body sent.
TEST(RuntimeExportSnapshot, AnotherDevicesFloodIsLeftOutOfAnEncryptedBody) {
  qz_test::RuntimeEnv env;
  qz_test::TempDir tmp;
  qz_test::Ceremony a(qz_test::seed_of(0x0a));
  a.write_config("public_fields: [run_id, a]\ngroups: {}\n");
  auto ra = qz_test::init(a);
  ASSERT_TRUE(ra->emit("info", "qz.vault.note", Json::object({{"a", 1}})));
  // Lines as absorb appends them; export checks no signature.
  std::string flood;
  for (int i = 0; i < 25; ++i) {
    Json line = Json::object({{"device_identity", "did:key:zFlood"},
                              {"event_type", "qz.vault." + std::to_string(i) + std::string(100000, 't')},
                              {"sequence", 1},
                              {"row_hash", "sha256:" + std::to_string(i)}});
    flood += line.dump() + "\n";
  }
  const std::string admin_log = a.dir() + "/.qz/admin/admin.ndjson";
  qz_test::put(admin_log, qz_test::get(admin_log) + flood);

  const auto bek = qz_base::SecretArray<32>::random();
  const std::string path = tmp / "enc.qzpkg";
  ExportOptions o;
  o.kind = qzpkg::ManifestKind::AdminLogSnapshot;
  o.encrypt_body_with = bek;
  auto written = export_package(*ra, path, std::move(o));
  ASSERT_TRUE(written) << written.error().message();
  auto pkg = qzpkg::zip_read::read_qzpkg(qzpkg::PackageSource::from_path(path));
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_TRUE(qzpkg::sign::verify_manifest(pkg->manifest));
  EXPECT_EQ(pkg->manifest.clock.count("did:key:zFlood"), 0u);
  EXPECT_EQ(pkg->manifest.clock.count(a.did()), 1u);
  ASSERT_TRUE(pkg->manifest.state);
  const Json& be = pkg->manifest.state->at("body_encryption");
  const Bytes& blob = pkg->body.at("body/encrypted.bin");
  EXPECT_EQ(be.at("ciphertext_sha256"), "sha256:" + hex_lower(qz_base::sha256(blob)));
  auto plain = body_encryption::decrypt_body_blob(blob, bek.span());
  ASSERT_TRUE(plain) << plain.error().message();
  const Bytes& text = plain->at("body/admin.ndjson");
  const std::string body(text.begin(), text.end());
  EXPECT_EQ(body.find("zFlood"), std::string::npos);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), static_cast<std::ptrdiff_t>(pkg->manifest.event_count));
  EXPECT_EQ(pkg->manifest.event_count, 2u);  // the ceremony's init and the note
}

}  // namespace
}  // namespace qz_core::runtime_export

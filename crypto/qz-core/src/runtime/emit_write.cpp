// The emit pipeline's write step: the log a line goes to, its lock and
// its place in the chain, the rendered line and its append.
#include "qz_base/panic.hpp"
#include "qz_core/envelope.hpp"
#include "qz_core/perf.hpp"
#include "qz_core/runtime.hpp"
#include "runtime/emit_parts.hpp"
#include "runtime/tail.hpp"

namespace qz_core {

using namespace emit_detail;

namespace {

IoError carried_out() { return IoError::custom(IoErrorKind::Other, "emit failed inside the log lock"); }

}  // namespace

const LogWriters& Runtime::writers_for(std::string_view event_type) const {
  return (is_protocol_event(event_type) && !pel_is_main_) ? pel_writers_ : main_writers_;
}

Result<std::string> Runtime::write_step(const WriteInputs& in) {
  perf::StageTimer path_stage("emit:path_setup");
  const LogWriters& set = writers_for(in.event_type);
  // Rendered once: the lock file and the writer both follow this path.
  auto path = set.path_for(in.event_type, in.event_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const bool event_id_token = set.has_event_id_token();
  path_stage.stop();

  const std::string lock_path = *path + ".emit.lock";
  if (!config_.ceremony.chain) {
    // Unchained appenders need not exclude each other; they only keep out
    // the mending of a torn line (LogFileWriter::append_beside_others), so
    // that it never takes a line one of them is writing for torn.
    auto writer = set.writer_at(*path);
    if (!writer) return std::unexpected(std::move(writer.error()));
    const auto [sequence, prev] = chain_.advance(in.event_type);
    std::string row_hash;
    WriteInputs beside = in;
    beside.beside_lock = lock_path;
    beside.shared_lock = !event_id_token;
    return build_and_write(beside, sequence, "", *writer, row_hash);
  }

  if (event_id_token) {
    // One file per event: nobody else appends to it, so no lock.
    auto writer = set.writer_at(*path);
    if (!writer) return std::unexpected(std::move(writer.error()));
    const auto [sequence, prev] = chain_.advance(in.event_type);
    std::string row_hash;
    WriteInputs alone = in;
    alone.beside_lock = lock_path;
    auto line = build_and_write(alone, sequence, prev, *writer, row_hash);
    if (!line) return line;
    chain_.commit(in.event_type, row_hash);
    return line;
  }

  // The engine's own errors travel out of the lock in this slot; the I/O
  // error handed to the lock only says that the section stopped.
  std::optional<Error> deferred;
  std::optional<std::string> row_hash_slot;
  std::optional<std::string> line_slot;

  perf::StageTimer lock_wait("emit:lock_acquire");
  auto locked = storage_->with_advisory_lock(lock_path, [&]() -> IoStatus {
    lock_wait.stop();
    perf::StageTimer tip_stage("emit:tip_refresh");
    auto writer = set.writer_at(*path);
    if (!writer) {
      deferred.emplace(std::move(writer.error()));
      return std::unexpected(carried_out());
    }
    {
      auto w = (*writer)->lock();
      if (auto r = tail::refresh_tip(*w, chain_, device_key_.did()); !r && r.error().kind != IoErrorKind::NotFound) {
        return std::unexpected(IoError::custom(IoErrorKind::Other, "read_tail: " + r.error().text()));
      }
    }
    tip_stage.stop();

    perf::StageTimer advance_stage("emit:chain_advance");
    const auto [sequence, prev] = chain_.advance(in.event_type);
    advance_stage.stop();

    std::string row_hash;
    auto line = build_and_write(in, sequence, prev, *writer, row_hash);
    if (!line) {
      deferred.emplace(std::move(line.error()));
      return std::unexpected(carried_out());
    }
    perf::StageTimer commit_stage("emit:chain_commit");
    chain_.commit(in.event_type, row_hash);
    commit_stage.stop();
    row_hash_slot = std::move(row_hash);
    line_slot = std::move(*line);
    return {};
  });

  lock_wait.dismiss();  // a lock never taken is not timed
  if (deferred) return std::unexpected(std::move(*deferred));
  if (!locked) return std::unexpected(Error(std::move(locked.error())));
  if (!row_hash_slot) qz_base::panic("with_advisory_lock returned Ok but row_hash unset");
  if (!line_slot) qz_base::panic("with_advisory_lock returned Ok but line unset");
  return std::move(*line_slot);
}

std::string Runtime::render_line(const WriteInputs& in, std::uint64_t sequence, std::string_view prev_hash,
                                 std::string& row_hash) const {
  perf::StageTimer hash_stage("emit:row_hash");
  if (in.row_hash_on) {
    const RowHashInput input{device_key_.did(), in.timestamp, in.event_id, in.event_type, in.level,
                             prev_hash,         in.public_fields, in.row_inputs};
    row_hash = chain::compute_row_hash(input);
  } else {
    row_hash.clear();
  }
  hash_stage.stop();

  perf::StageTimer sign_stage("emit:sign");
  std::string signature;
  if (in.sign.value_or(config_.ceremony.sign)) signature = device_key_.sign_row_hash(row_hash);
  sign_stage.stop();

  perf::StageTimer build_stage("emit:envelope_build");
  std::string line;
  line.reserve(512 + in.body.size());
  envelope::write_line(line,
                       envelope::EnvelopeHeader{device_key_.did(), in.timestamp, in.event_id, in.event_type, in.level,
                                                sequence, prev_hash, row_hash, signature},
                       in.body);
  return line;
}

Result<std::string> Runtime::build_and_write(const WriteInputs& in, std::uint64_t sequence, std::string_view prev_hash,
                                             const SharedLogFileWriter& writer, std::string& row_hash) {
  const std::string line = render_line(in, sequence, prev_hash, row_hash);
  if (in.snapshot_carried && line.size() - 1 > admin_replay::kMaxAdminLineBytes) {
    // Nothing is written: the sequence number goes back for the next line.
    chain_.retract(in.event_type, sequence);
    return std::unexpected(admin_line_too_long(in.event_type));
  }

  perf::StageTimer write_stage("emit:file_write");
  if (in.beside_lock.empty()) {
    if (auto r = writer->lock()->append_line(as_bytes(line)); !r) return std::unexpected(std::move(r.error()));
  } else if (auto r = LogFileWriter::append_beside_others(writer, std::string(in.beside_lock), in.shared_lock,
                                                          as_bytes(line));
             !r) {
    return std::unexpected(std::move(r.error()));
  }
  return line;
}

}  // namespace qz_core

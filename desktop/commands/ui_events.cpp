/*
 * Builds transfer reports, turns them into JSON text and hands that text to an Emitter. The
 * progress_* functions fill a TransferProgress, transfer_progress_json serializes it, and the
 * emit_* functions send the result and discard the emitter's answer.
 */
#include "desktop/commands/ui_events.hpp"

#include <nlohmann/json.hpp>

namespace bc::desktop::commands {
namespace {

using Ordered = nlohmann::ordered_json;

std::string event_compact(const Ordered& value) {
  // Indent -1 gives one line. The replace handler swaps invalid UTF-8 for U+FFFD, where the
  // default handler would throw, for example on a dest path with stray bytes.
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

template <class T>
Ordered or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

}  // namespace

std::string paired_device_json(const PairedDevice& device) {
  Ordered out = Ordered::object();
  out["name"] = device.name;
  out["device_id"] = device.device_id;
  return event_compact(out);
}

std::string transfer_progress_json(const TransferProgress& progress) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // payload.
  Ordered out = Ordered::object();
  out["id"] = progress.id;
  out["received"] = progress.received;
  out["total"] = or_null(progress.total);
  out["done"] = progress.done;
  out["error"] = or_null(progress.error);
  out["dest"] = or_null(progress.dest);
  if (progress.waiting) out["waiting"] = *progress.waiting;
  return event_compact(out);
}

TransferProgress progress_report(std::uint64_t id, std::uint64_t received,
                                 std::optional<std::uint64_t> total) {
  // Values go by field position; error, dest and waiting share one type, so swapping them would
  // still compile.
  return {id, received, total, false, std::nullopt, std::nullopt, std::nullopt};
}

TransferProgress progress_waiting(std::uint64_t id, std::uint64_t received,
                                  std::optional<std::uint64_t> total, std::string waiting) {
  return {id, received, total, false, std::nullopt, std::nullopt, std::move(waiting)};
}

TransferProgress progress_succeeded(std::uint64_t id, std::uint64_t bytes, std::string dest) {
  // bytes fills both received and total, so a 40-byte receive ends as 40 of 40 even if no total
  // was known before.
  return {id, bytes, bytes, true, std::nullopt, std::move(dest), std::nullopt};
}

TransferProgress progress_failed(std::uint64_t id, std::string error) {
  // A failure reports 0 received and a null total, whatever progress came earlier.
  return {id, 0, std::nullopt, true, std::move(error), std::nullopt, std::nullopt};
}

void emit_history_updated(Emitter& emitter) { (void)emitter.emit_event(kHistoryUpdated, "null"); }
void emit_people_changed(Emitter& emitter) { (void)emitter.emit_event(kPeopleChanged, "null"); }
void emit_paired_device(Emitter& emitter, const PairedDevice& device) {
  (void)emitter.emit_event(kPairedDevice, paired_device_json(device));
}
void emit_transfer_progress(Emitter& emitter, const TransferProgress& progress) {
  (void)emitter.emit_event(kTransferProgress, transfer_progress_json(progress));
}

}  // namespace bc::desktop::commands

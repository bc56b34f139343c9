// The send progress registry: joins the provider's view of a send (its root hash) with the page's
// (its history id), and keeps one progress entry per running send. Memory only; empty at start.
//
// Contract:
// - progress_begin(id, hash, total) maps hash -> id (overwriting) and sets the entry of id to
//   {"preparing", id, 0, total} (replacing any entry whole).
// - progress_advance(hash, offset): when the hash maps to an id that has an entry, the phase
//   becomes "sending" and transferred = max(transferred, min(offset, total)); otherwise nothing.
//   So the count never goes back and never passes the announced size.
// - progress_set_phase(id, phase): replaces the phase of an existing entry; never creates one.
// - progress_end(id, hash): removes the entry of id, and the mapping of hash only while it still
//   points to id. The same content sent twice maps to the later send; ending the earlier one must
//   not cut the later one off from its progress reports.
// - progress_get(id): a copy of the entry, or none.
// - progress_history_id(hash): the id the hash maps to, or none.
// Every operation holds the registry's one mutex for its whole body and waits on nothing else. The
// registry (SEND_PROGRESS) is created once, safely under concurrent first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc::core::transfer {

struct SendProgress {
  std::string phase;
  std::int64_t history_id = 0;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;

  friend bool operator==(const SendProgress&, const SendProgress&) = default;
};

void progress_begin(std::int64_t history_id, std::string_view hash, std::uint64_t total);
void progress_advance(std::string_view hash, std::uint64_t offset);
void progress_set_phase(std::int64_t history_id, std::string_view phase);
void progress_end(std::int64_t history_id, std::string_view hash);
std::optional<SendProgress> progress_get(std::int64_t history_id);
std::optional<std::int64_t> progress_history_id(std::string_view hash);

}  // namespace bc::core::transfer

/*
 * Appends one row for each decision on an offer, in a single pass over one connection: open,
 * create the table if needed, insert, return the id. The first step to fail ends the call with its
 * error.
 */
#include "core/offers/offers_table.hpp"

#include "core/engine/db.hpp"
#include "core/engine/unix_now.hpp"

namespace bc::core::offers {

using engine::Result;

Result<std::int64_t> record_offer(const std::filesystem::path& db_path, std::string_view peer_id,
                                  const Offer& offer, std::string_view status) {
  engine::OpenOptions options;
  options.wal = true;
  auto db = engine::Database::open(db_path, options);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto created = db->exec(kCreateOffersTable); !created) {
    return std::unexpected(std::move(created.error()));
  }
  // A size above the signed range turns negative: 18446744073709551615 is stored as -1.
  auto inserted = db->execute(
      "INSERT INTO offers (peer_id, name, size, is_folder, status, created_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      peer_id, offer.name, static_cast<std::int64_t>(offer.size),
      std::int64_t{offer.is_folder ? 1 : 0}, status, engine::unix_now());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // SQLite keeps this id per connection, so inserts by other writers cannot change it.
  return db->last_insert_rowid();
}

}  // namespace bc::core::offers

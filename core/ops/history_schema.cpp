#include "core/ops/history_schema.hpp"

#include <stdlib.h>

#include <mutex>
#include <system_error>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/db.hpp"
#include "core/engine/settings.hpp"
#include "core/files/file_index.hpp"
#include "core/history/name_claims.hpp"
#include "core/history/transfers.hpp"
#include "core/offers/offers_table.hpp"
#include "core/packages/package_tables.hpp"

namespace bc::core::ops {

namespace {

namespace fs = std::filesystem;

// A history every records module made its tables in, as this build makes them, in a folder of
// its own that goes again at once; its schema read back. Empty when it could not be made.
engine::ExpectedSchema make_expected_schema() {
  std::string templ = (fs::temp_directory_path() / "bc-history-schema-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return {};
  const fs::path dir = templ;
  const fs::path db = dir / "history.db";
  engine::ExpectedSchema out;
  bool made = false;
  if (auto settings = engine::Database::open(db)) {
    made = settings->exec(engine::kCreateSettingsTable).has_value() &&
           settings->exec(offers::kCreateOffersTable).has_value() &&
           settings->exec(history::kNameClaimsSchema).has_value();
  }
  made = made && contacts::open_contacts_db(db).has_value() &&
         history::open_transfers_db(db).has_value() &&
         packages::open_packages_db(db).has_value() && files::open_files_db(db).has_value();
  if (made) {
    if (auto read = engine::expected_schema_of(db)) out = std::move(*read);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

}  // namespace

const engine::ExpectedSchema& expected_history_schema() {
  static const engine::ExpectedSchema schema = make_expected_schema();
  return schema;
}

engine::Result<std::optional<std::filesystem::path>> check_history_at_start(
    const std::filesystem::path& db, const engine::SalvageLimits& limits) {
  return engine::check_history_db_at_start(db, limits, expected_history_schema());
}

}  // namespace bc::core::ops

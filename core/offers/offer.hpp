// The offer a sender makes to a recipient: what is offered, how large it is and the ticket that
// names what to fetch. Plain value; fields in record order.
//
// write_offer_json: compact bytes (no white space, no final line feed, `note` and `package` and
// the summary's `note` and `voice_name` left out when absent, never written as null).
// offer_to_json_value: the same members as a generic object, whose keys go in byte order.
// parse_offer_json reads bytes strictly (a repeated key and trailing text fail);
// read_offer_json reads an already decoded value. Both accept the object form (any member
// order, unknown members skipped; `request_id` absent = empty, null refused) and the array form
// of 6, 7 or 8 elements. Failure kinds are those of the package records' readers.
//
// Thread: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/error.hpp"
#include "core/engine/json.hpp"
#include "core/packages/package_records.hpp"

namespace bc::core::offers {

using engine::Result;

struct Offer {
  std::string request_id;
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t file_count = 0;
  bool is_folder = false;
  std::string ticket;
  std::optional<std::string> note;
  std::optional<packages::PackageSummary> package;
};

std::string write_offer_json(const Offer& offer);
engine::Json offer_to_json_value(const Offer& offer);
Result<Offer> parse_offer_json(std::string_view bytes);
Result<Offer> read_offer_json(const engine::Json& value);

}  // namespace bc::core::offers

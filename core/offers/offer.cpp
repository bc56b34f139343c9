/*
 * Turns an offer into JSON and back. Both writers go through one template that sets the members,
 * so the compact and the generic form differ only in the JSON type used and in how the package
 * summary is converted. Bytes are parsed first and then take the same road as an already decoded
 * value, so one set of field rules serves both.
 */
#include "core/offers/offer.hpp"

#include <limits>

namespace bc::core::offers {

using engine::Result;

using engine::Json;
using engine::OrderedJson;
namespace records = packages::detail_records;

namespace {

// The order of the assignments is the order of the members in the ordered form, so moving a line
// changes the bytes written. The caller converts `package` beforehand; it is dropped when the
// offer has none.
template <class J>
J offer_to_json(const Offer& offer, J package) {
  J out = J::object();
  out["request_id"] = offer.request_id;
  out["name"] = offer.name;
  out["size"] = offer.size;
  out["file_count"] = offer.file_count;
  out["is_folder"] = offer.is_folder;
  out["ticket"] = offer.ticket;
  if (offer.note) out["note"] = *offer.note;
  if (offer.package) out["package"] = std::move(package);
  return out;
}

// Returns from the calling function when a conversion fails. A null slot leaves `out` at its
// default, and `convert` may name `member_` because it is expanded inside the `if`.
#define BC_READ_MEMBER(out, slot, convert)                                  \
  if (const Json* member_ = (slot)) {                                       \
    auto converted_ = convert;                                              \
    if (!converted_) return std::unexpected(std::move(converted_.error())); \
    out = std::move(*converted_);                                           \
  }

}  // namespace

std::string write_offer_json(const Offer& offer) {
  OrderedJson package;
  if (offer.package) package = packages::package_summary_to_ordered_json(*offer.package);
  return engine::write_json(offer_to_json<OrderedJson>(offer, std::move(package)));
}

Json offer_to_json_value(const Offer& offer) {
  Json package;
  if (offer.package) package = packages::package_summary_to_json(*offer.package);
  return offer_to_json<Json>(offer, std::move(package));
}

Result<Offer> parse_offer_json(std::string_view bytes) {
  auto value = engine::parse_json(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_offer_json(*value);
}

Result<Offer> read_offer_json(const Json& value) {
  // The positions here are the slot numbers used below, so the two must change together.
  static const std::vector<std::string_view> keys = {"request_id", "name",   "size", "file_count",
                                                     "is_folder",  "ticket", "note", "package"};
  // An empty array reports length 1: its first element would only have given `request_id`.
  auto slots = records::RecordSlots::of(value, "Offer", keys, 6, 1);
  if (!slots) return std::unexpected(std::move(slots.error()));
  Offer offer;
  BC_READ_MEMBER(offer.request_id, slots->defaulted(0), records::as_text(*member_, keys[0]));
  BC_READ_MEMBER(offer.name, slots->required(1), records::as_text(*member_, keys[1]));
  BC_READ_MEMBER(
      offer.size, slots->required(2),
      records::as_unsigned(*member_, keys[2], std::numeric_limits<std::uint64_t>::max()));
  BC_READ_MEMBER(
      offer.file_count, slots->required(3),
      records::as_unsigned(*member_, keys[3], std::numeric_limits<std::uint32_t>::max()));
  BC_READ_MEMBER(offer.is_folder, slots->required(4), records::as_bool(*member_, keys[4]));
  BC_READ_MEMBER(offer.ticket, slots->required(5), records::as_text(*member_, keys[5]));
  BC_READ_MEMBER(offer.note, slots->optional(6), records::as_text(*member_, keys[6]));
  BC_READ_MEMBER(offer.package, slots->optional(7), packages::read_package_summary(*member_));
  // Asked last, so a bad value is reported before a missing member: {"size":"x"} fails on `size`
  // although `name` is absent too.
  if (auto missing = slots->missing(); !missing) return std::unexpected(std::move(missing.error()));
  return offer;
}

#undef BC_READ_MEMBER

}  // namespace bc::core::offers

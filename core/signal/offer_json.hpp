// The Offer as a generic JSON value, for the service's parked offers: the park request carries it
// as its "payload" member and the claim answer hands it back.
//
// offer_to_json_value: the members file_count, is_folder, name, note, package, request_id, size,
// ticket (a generic object keeps its keys in byte order); an absent note or package, and the
// summary's absent note and voice_name, are left out. Cannot fail.
//
// read_offer_json: reads a decoded value (a repeated key was already resolved by the decoder).
// Object form: members in any order, unknown keys skipped, null only for the optional members
// (meaning absent), each value of its member's JSON type (integers written as integers and in
// range); the first required member missing in record order fails ("missing field `name`");
// a missing request_id reads as the empty text. Array form: the members in record order, 6 to 8
// elements for an Offer, 4 to 6 for a PackageSummary ("invalid length {n}, expected struct
// Offer with 8 elements"; an empty Offer array reports length 1); a longer array is refused. Any
// other value fails ("invalid type: ..., expected struct Offer").
//
// Thread: any; no state.
#pragma once

#include "core/engine/error.hpp"
#include "core/engine/json.hpp"
#include "core/signal/offer.hpp"

namespace bc::core::signal {

engine::Json offer_to_json_value(const Offer& offer);
Result<Offer> read_offer_json(const engine::Json& value);

}  // namespace bc::core::signal

// The records the service sends about accounts, read from its answers and written for the page.
//
// Reading works on a RecordValue: one JSON value in which every object keeps its members in the
// order they stood, a repeated key included, so that a record field given twice can be refused
// ("duplicate field `{}`") even though the generic JSON value would silently keep the last one.
// read_record_answer is read_api_response for such answers: a status from 200 to 299 gives the
// body as a RecordValue (null when the body is empty, not one JSON value, holds a NUL byte or was
// over the answer limit); any other status fails exactly as read_api_response does.
//
// Record rules (every reader): the value must be an object; members whose key is a field are read
// in the order they stand, any other member is skipped with its value; a field given twice fails
// with "duplicate field `{name}`"; after the last member, the first field (in declaration order)
// that did not occur fails with "missing field `{name}`". Texts need JSON strings; integers need
// JSON integers within the signed 64-bit range (no fraction, no exponent); `devices` needs an
// array read element by element, the first bad element failing the whole list.
//
// Writers give compact JSON with the keys in record order.
//
// Thread: pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cloud/account_state.hpp"
#include "core/cloud/service_client.hpp"
#include "core/engine/error.hpp"
#include "core/engine/json.hpp"

namespace bc::core::cloud {

using engine::Result;

struct RecordValue {
  enum class Kind { scalar, object, array };
  Kind kind = Kind::scalar;
  engine::Json scalar;  // null, boolean, number or string when kind is scalar
  std::vector<std::pair<std::string, RecordValue>> members;
  std::vector<RecordValue> items;

  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  bool is_null() const { return kind == Kind::scalar && scalar.is_null(); }
};

// One JSON text as a RecordValue; none when it is not exactly one valid JSON value.
std::optional<RecordValue> parse_record_value(std::string_view text);
Result<RecordValue> read_record_answer(const ServiceAnswer& answer);

struct AccountProfile {
  std::string account_id;
  std::string handle;
  std::vector<AccountDevice> devices;
};

struct AccountAuthResponse {
  std::string token;
  AccountProfile profile;
};

// Field readers for record readers of other answers.
Result<std::string> record_text(const RecordValue& value, std::string_view field);
Result<std::int64_t> record_i64(const RecordValue& value, std::string_view field);

// Visits the members of an object by field name: `fields` are the record's names; `read` is
// called once per field member, with the field's index; duplicates and missing fields fail as
// described above. Fields in `optional_fields` may be missing.
Result<void> read_record_fields(
    const RecordValue& value, std::initializer_list<std::string_view> fields,
    const std::function<Result<void>(std::size_t, const RecordValue&)>& read,
    std::initializer_list<std::string_view> optional_fields = {});

Result<AccountDevice> read_account_device(const RecordValue& value);
Result<std::vector<AccountDevice>> read_account_devices(const RecordValue& value);
Result<AccountProfile> read_account_profile(const RecordValue& value);
Result<AccountAuthResponse> read_account_auth_response(const RecordValue& value);

engine::OrderedJson account_device_json(const AccountDevice& device);
engine::OrderedJson account_profile_json(const AccountProfile& profile);
void write_account_device(const AccountDevice& device, std::string& out);
void write_account_profile(const AccountProfile& profile, std::string& out);

}  // namespace bc::core::cloud

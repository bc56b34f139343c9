/*
 * Reads JSON answers into RecordValue trees, turns those into account records and writes records
 * back as JSON. The tree is built from parser events, since these show a repeated key that a
 * finished JSON object would hide. The record readers give read_record_fields a list of names and
 * a callback that receives an index into that list, so the names and the index tests must change
 * together. Readers nest from auth response to profile to device, and an inner error travels
 * outwards unchanged. A record is returned after its whole object has been read, not on partial
 * success.
 */
#include "core/cloud/account_records.hpp"

#include <algorithm>

namespace bc::core::cloud {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

using engine::Json;

// Builds a RecordValue from the parser's events; members keep their order and repetitions.
class RecordBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  // A number with a fraction or exponent arrives here, so 1.0 and 1e3 stay floats and do not pass
  // as integers later.
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  // JSON text has no binary values, but the parser's event interface still demands the handler.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(RecordValue::Kind::object); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(RecordValue::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // done_ is set when the root value begins, not when it ends, so a result here does not prove a
  // complete parse; the caller checks that first. The root is moved out, so call this once.
  std::optional<RecordValue> take() {
    if (!done_) return std::nullopt;
    return std::move(root_);
  }

 private:
  // Returns the place for the next value: the root, a new member under pending_key_, or a new
  // array item. The pointers in stack_ stay valid although the vectors may reallocate, because a
  // container gains elements only while it is on top of the stack, when no pointer to one of its
  // children is held.
  RecordValue* slot() {
    if (stack_.empty()) {
      done_ = true;
      return &root_;
    }
    RecordValue* parent = stack_.back();
    if (parent->is_object()) {
      parent->members.emplace_back(std::move(pending_key_), RecordValue{});
      return &parent->members.back().second;
    }
    parent->items.emplace_back();
    return &parent->items.back();
  }
  bool put(Json v) {
    RecordValue* s = slot();
    s->scalar = std::move(v);
    return true;
  }
  bool open(RecordValue::Kind kind) {
    // Refusing here ends the parse with false. Testing before the push allows exactly
    // kMaxJsonDepth nested containers, and scalars inside the deepest one still fit.
    if (stack_.size() >= static_cast<std::size_t>(engine::kMaxJsonDepth)) return false;
    RecordValue* s = slot();
    s->kind = kind;
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  RecordValue root_;
  std::vector<RecordValue*> stack_;
  std::string pending_key_;
  bool done_ = false;
};

std::string backticked(std::string_view field) { return "`" + std::string(field) + "`"; }

// Indent -1 gives one line, and false leaves non-ASCII characters unescaped. The replace handler
// writes U+FFFD for invalid UTF-8, where the default would throw.
std::string json_text(const engine::OrderedJson& value) {
  return value.dump(-1, ' ', false, engine::OrderedJson::error_handler_t::replace);
}

}  // namespace

std::optional<RecordValue> parse_record_value(std::string_view text) {
  // The parser takes a NUL byte as the end of input, so "{}" followed by NUL and more text would
  // otherwise read as an empty object.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  RecordBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.take();
}

Result<RecordValue> read_record_answer(const ServiceAnswer& answer) {
  if (answer.status < 200 || answer.status > 299) {
    auto refused = read_api_response(answer);
    if (!refused) return std::unexpected(std::move(refused.error()));
    // Reached when read_api_response reports no error for such a status; the caller must still see
    // a failure.
    return fail("the server refused the request");
  }
  // A default RecordValue is a scalar null, which read_record_fields refuses with "expected a JSON
  // object".
  if (answer.oversized) return RecordValue{};
  if (auto value = parse_record_value(answer.body)) return std::move(*value);
  return RecordValue{};
}

Result<std::string> record_text(const RecordValue& value, std::string_view field) {
  if (value.kind != RecordValue::Kind::scalar || !value.scalar.is_string()) {
    const std::string name = backticked(field);
    return fail(EngineError::formatted("field {} must be a string", {name}));
  }
  return value.scalar.get<std::string>();
}

Result<std::int64_t> record_i64(const RecordValue& value, std::string_view field) {
  if (value.kind != RecordValue::Kind::scalar) {
    const std::string name = backticked(field);
    return fail(EngineError::formatted("field {} must be an integer", {name}));
  }
  return engine::json_as_i64(value.scalar, "field " + backticked(field));
}

// Works in two passes: members in the order they stand, then the names not seen. A bad or repeated
// member ends the first pass, so it is reported ahead of a missing field: the profile {"handle":7}
// fails on the type of handle, not on the absent account_id.
Result<void> read_record_fields(
    const RecordValue& value, std::initializer_list<std::string_view> fields,
    const std::function<Result<void>(std::size_t, const RecordValue&)>& read,
    std::initializer_list<std::string_view> optional_fields) {
  if (!value.is_object()) return fail("expected a JSON object");
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : value.members) {
    const auto it = std::find(fields.begin(), fields.end(), key);
    if (it == fields.end()) continue;
    const auto index = static_cast<std::size_t>(it - fields.begin());
    // Tested before read runs, so a second value cannot overwrite the first, and it counts as a
    // duplicate even when it is also mistyped.
    if (seen[index]) {
      const std::string name = backticked(key);
      return fail(EngineError::formatted("duplicate field {}", {name}));
    }
    seen[index] = true;
    auto stored = read(index, member);
    if (!stored) return stored;
  }
  std::size_t index = 0;
  for (const auto field : fields) {
    // Optional covers absence alone: a member present as null has already gone to read.
    const bool optional =
        std::find(optional_fields.begin(), optional_fields.end(), field) != optional_fields.end();
    if (!seen[index] && !optional) {
      const std::string name = backticked(field);
      return fail(EngineError::formatted("missing field {}", {name}));
    }
    ++index;
  }
  return {};
}

Result<AccountDevice> read_account_device(const RecordValue& value) {
  AccountDevice device;
  auto read = read_record_fields(value, {"device_id", "name", "created_at"},
                                 [&](std::size_t index, const RecordValue& member) -> Result<void> {
                                   if (index == 2) {
                                     auto at = record_i64(member, "created_at");
                                     if (!at) return std::unexpected(std::move(at.error()));
                                     device.created_at = *at;
                                     return {};
                                   }
                                   auto text =
                                       record_text(member, index == 0 ? "device_id" : "name");
                                   if (!text) return std::unexpected(std::move(text.error()));
                                   (index == 0 ? device.device_id : device.name) = std::move(*text);
                                   return {};
                                 });
  if (!read) return std::unexpected(std::move(read.error()));
  return device;
}

Result<std::vector<AccountDevice>> read_account_devices(const RecordValue& value) {
  // A null is refused here too; an account without devices needs [].
  if (!value.is_array()) return fail("field `devices` must be an array");
  std::vector<AccountDevice> devices;
  devices.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto device = read_account_device(item);
    if (!device) return std::unexpected(std::move(device.error()));
    devices.push_back(std::move(*device));
  }
  return devices;
}

Result<AccountProfile> read_account_profile(const RecordValue& value) {
  AccountProfile profile;
  auto read =
      read_record_fields(value, {"account_id", "handle", "devices"},
                         [&](std::size_t index, const RecordValue& member) -> Result<void> {
                           if (index == 2) {
                             auto devices = read_account_devices(member);
                             if (!devices) return std::unexpected(std::move(devices.error()));
                             profile.devices = std::move(*devices);
                             return {};
                           }
                           auto text = record_text(member, index == 0 ? "account_id" : "handle");
                           if (!text) return std::unexpected(std::move(text.error()));
                           (index == 0 ? profile.account_id : profile.handle) = std::move(*text);
                           return {};
                         });
  if (!read) return std::unexpected(std::move(read.error()));
  return profile;
}

Result<AccountAuthResponse> read_account_auth_response(const RecordValue& value) {
  AccountAuthResponse response;
  auto read = read_record_fields(value, {"token", "profile"},
                                 [&](std::size_t index, const RecordValue& member) -> Result<void> {
                                   // The inner error passes on without its path: a bad device
                                   // inside the profile gives, for example, just "missing field
                                   // `name`".
                                   if (index == 1) {
                                     auto profile = read_account_profile(member);
                                     if (!profile)
                                       return std::unexpected(std::move(profile.error()));
                                     response.profile = std::move(*profile);
                                     return {};
                                   }
                                   auto text = record_text(member, "token");
                                   if (!text) return std::unexpected(std::move(text.error()));
                                   response.token = std::move(*text);
                                   return {};
                                 });
  if (!read) return std::unexpected(std::move(read.error()));
  return response;
}

engine::OrderedJson account_device_json(const AccountDevice& device) {
  // OrderedJson keeps insertion order, so the order of these assignments is the order of the
  // written keys.
  engine::OrderedJson out = engine::OrderedJson::object();
  out["device_id"] = device.device_id;
  out["name"] = device.name;
  out["created_at"] = device.created_at;
  return out;
}

engine::OrderedJson account_profile_json(const AccountProfile& profile) {
  engine::OrderedJson out = engine::OrderedJson::object();
  out["account_id"] = profile.account_id;
  out["handle"] = profile.handle;
  // Assigned before the loop so that a profile without devices is written with [] rather than
  // lacking the key.
  out["devices"] = engine::OrderedJson::array();
  for (const auto& device : profile.devices) out["devices"].push_back(account_device_json(device));
  return out;
}

// Appends, so text already in out stays in front.
void write_account_device(const AccountDevice& device, std::string& out) {
  out += json_text(account_device_json(device));
}

void write_account_profile(const AccountProfile& profile, std::string& out) {
  out += json_text(account_profile_json(profile));
}

}  // namespace bc::core::cloud

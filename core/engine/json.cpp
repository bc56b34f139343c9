#include "core/engine/json.hpp"

#include <limits>
#include <unordered_set>
#include <vector>

namespace bc::core::engine {

namespace {

// Builds a value from nlohmann's SAX events so that a repeated key is seen while parsing;
// nlohmann's own DOM parser would silently keep the last one. Whether a repeated key matters
// depends on who reads the object: a record's own key given twice fails that record, while a
// member the record skips is skipped whatever it holds. So the strict form does not refuse the
// text; it leaves the repeated member as the repeated-key marker, which every field reader
// refuses when it is asked for that key.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(bool mark_repeated) : mark_repeated_(mark_repeated) {}

  bool null() { return place(J(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(J(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return place(J(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return place(J(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return place(J(value)) != nullptr; }
  bool string(string_t& value) { return place(J(std::move(value))) != nullptr; }
  bool binary(binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool key(string_t& name) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second && mark_repeated_) frame.repeated.push_back(name);
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string text = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep its description.
    if (!text.empty() && text.front() == '[') {
      const auto end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return refuse(std::move(text));
  }

  const std::string& error() const { return error_; }
  J take() { return std::move(root_); }

 private:
  J* place(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(value));
      return &top->back();
    }
    J& slot = (*top)[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  bool open(J container) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      return refuse("JSON nesting is deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    // Pointers into a parent stay valid: a parent gains no element while its child is open.
    J* slot = place(std::move(container));
    stack_.push_back(slot);
    frames_.emplace_back();
    return true;
  }
  bool close() {
    // The object is complete: whatever value a repeated key ended with gives way to the marker.
    J* top = stack_.back();
    for (const auto& name : frames_.back().repeated) (*top)[name] = J(J::value_t::discarded);
    stack_.pop_back();
    frames_.pop_back();
    return true;
  }
  bool refuse(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // The keys seen in one open object, and those given more than once.
  struct Frame {
    std::unordered_set<std::string> keys;
    std::vector<std::string> repeated;
  };

  bool mark_repeated_;
  J root_;
  std::vector<J*> stack_;
  std::vector<Frame> frames_;
  std::string pending_key_;
  std::string error_;
};

template <class J>
Result<J> parse_with(std::string_view text, bool mark_repeated) {
  if (text.find('\0') != std::string_view::npos) return fail("JSON text contains a NUL byte");
  StrictBuilder<J> builder(mark_repeated);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return fail(EngineError::from_library(ex.what()));
  }
  if (!ok) {
    return fail(
        EngineError::from_library(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  return builder.take();
}

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, J::error_handler_t::replace);
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_with<Json>(text, true); }
Result<OrderedJson> parse_json_ordered(std::string_view text) {
  return parse_with<OrderedJson>(text, true);
}
Result<Json> parse_json_last_key_wins(std::string_view text) {
  return parse_with<Json>(text, false);
}

EngineError repeated_key_error(std::string_view key) {
  return EngineError::from_library("duplicate key \"" + std::string(key) + "\" in a JSON object");
}

namespace detail_json {
std::string field_name(std::string_view key) { return "field \"" + std::string(key) + "\""; }
}  // namespace detail_json

std::string write_json(const OrderedJson& value) { return dump(value, -1); }
std::string write_json_pretty(const OrderedJson& value) { return dump(value, 2); }
std::string write_json_sorted(const Json& value) { return dump(value, -1); }
std::string write_json_sorted_pretty(const Json& value) { return dump(value, 2); }

}  // namespace bc::core::engine

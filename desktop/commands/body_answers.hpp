// How the command bodies hand back their answers: JSON text for the page, and an engine error
// passed on whole so that the dispatcher renders it in the command's own form.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

using core::engine::Result;

// Compact JSON; text that is not valid UTF-8 (a file name from disk, say) is replaced rather
// than thrown on, so one odd name never turns a whole answer into a failure.
inline std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
inline std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
std::unexpected<BodyError> failed(Result<T>& result) {
  return std::unexpected(BodyError(std::move(result.error())));
}

}  // namespace bc::desktop::commands

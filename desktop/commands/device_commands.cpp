/*
 * Fetches this device's id and name from the engine and returns each as JSON text, passing an
 * engine error on unchanged.
 */
#include "desktop/commands/device_commands.hpp"

#include "core/engine/device_name.hpp"
#include "core/engine/identity.hpp"

namespace bc::desktop::commands {

BodyResult device_id(Context&, const Args&) {
  auto id = core::engine::this_device_id();
  if (!id) return std::unexpected(BodyError(std::move(id.error())));
  return nlohmann::json(*id).dump();
}

BodyResult device_name(Context&, const Args&) {
  auto name = core::engine::this_device_name();
  if (!name) return std::unexpected(BodyError(std::move(name.error())));
  // A name with invalid UTF-8 would make a plain dump() throw; replace substitutes U+FFFD.
  return nlohmann::json(*name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bc::desktop::commands

/*
 * Turns a connection's current paths into one line of text and keeps the latest in a process-wide
 * slot. Recording checks the switch, describes the connection, then swaps the text in under the
 * slot's mutex; readers copy it out under the same mutex.
 */
#include "core/transfer/connection_path.hpp"

#include "core/cloud/features.hpp"

namespace bc::core::transfer {

LastConnectionPath LAST_CONNECTION_PATH;

bool is_local_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    // The mask keeps the second byte's top four bits: 172.31 gives 16 and matches, 172.32 gives 32
    // and does not.
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  auto v6 = address.to_v6();
  auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::string describe_paths(const std::vector<p2p::PathInfo>& paths, bool public_unconfirmed) {
  if (paths.empty()) return "connecting\u2026";
  const auto& p = paths.front();
  auto ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(p.rtt).count());
  // Tested before `punching`, so this reason wins even while a punch round runs.
  if (p.relayed && public_unconfirmed)
    return "relayed (" + ms + " ms) \u2014 this relay cannot confirm your public address";
  // Until the punch has found no direct path, nothing says the NATs are to blame: a public peer,
  // or a NAT on one side only, also starts here.
  if (p.relayed && p.punching) return "relayed (" + ms + " ms) \u2014 looking for a direct path";
  if (p.relayed) return "relayed (" + ms + " ms) \u2014 both sides behind strict NATs";
  // Only direct paths get here: a relayed one with a loopback remote still reads as relayed.
  if (is_local_address(p.remote.address())) return "direct \u00b7 LAN (" + ms + " ms)";
  return "direct \u00b7 internet (" + ms + " ms)";
}

std::string describe_connection(const p2p::Connection& connection, bool public_unconfirmed) {
  return describe_paths(connection.current_paths(), public_unconfirmed);
}

void store_connection_path(const p2p::Connection& connection, bool public_unconfirmed) {
  // Built before locking, so readers never wait on the connection's path query.
  auto text = describe_connection(connection, public_unconfirmed);
  std::lock_guard lock(LAST_CONNECTION_PATH.mutex);
  LAST_CONNECTION_PATH.text = std::move(text);
}

void record_connection_path(const p2p::Connection& connection, bool public_unconfirmed) {
  if (!cloud::feature_enabled("speed_hud")) return;
  store_connection_path(connection, public_unconfirmed);
}

std::optional<std::string> last_connection_path() {
  std::lock_guard lock(LAST_CONNECTION_PATH.mutex);
  // The copy is made before the lock is released; nullopt until the first store.
  return LAST_CONNECTION_PATH.text;
}

}  // namespace bc::core::transfer

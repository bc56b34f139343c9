// An attack on a device's relay bridges and what its household then needs, for tests and the
// stranger bench. OneDatagramKeys: keys that cost nothing, each proved to a relay once and spent
// on one datagram to a device (relay/testing/raw_client.hpp speaks the relay protocol by hand).
// relay_only_ticket, relay_only_pairing_code: a device's ticket and shown code with its direct
// addresses left out, so that whoever uses them comes through the relay. Thread: the caller's;
// blocking.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/addressing/address_code.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/pairing/pairing_code.hpp"
#include "p2p/identity.hpp"
#include "p2p/relay_protocol.hpp"
#include "relay/testing/raw_client.hpp"
#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {

// Keys that each prove themselves to the relay and send the device one datagram, from
// `addresses` in turn (the relay lets one address make 32 connections at once).
class OneDatagramKeys {
 public:
  OneDatagramKeys(const p2p::RelayUrl& url, std::vector<std::string> addresses)
      : url_(url), addresses_(std::move(addresses)) {}

  // Returns how many keys sent theirs. The connections stay up until the object goes, so that
  // the relay forwards every datagram before its sender leaves.
  int send(const p2p::EndpointId& to, const std::vector<std::vector<std::uint8_t>>& datagrams) {
    int sent = 0;
    for (const auto& d : datagrams) {
      const std::string& from = addresses_[next_++ % addresses_.size()];
      try {
        auto client = std::make_unique<relay::testing::RawClient>(url_, from.c_str());
        if (!client->prove(p2p::SecretKey::generate())) continue;
        if (!client->tls->write_frame(p2p::RelayFrame::send, to.bytes(), d)) continue;
        clients_.push_back(std::move(client));
        ++sent;
      } catch (const std::exception&) {
      }
    }
    return sent;
  }

 private:
  p2p::RelayUrl url_;
  std::vector<std::string> addresses_;
  std::size_t next_ = 0;
  std::vector<std::unique_ptr<relay::testing::RawClient>> clients_;
};

// A ticket for a new file of 200 KB on `from` (named `name`) that names only its relay; empty
// when the share failed.
inline std::string relay_only_ticket(DeviceProcess& from, const std::string& name) {
  const std::filesystem::path source = from.root() / "outbox" / name;
  write_pattern_file(source, 200'000, name.size());
  const json shared = from.call("share_path", json{{"path", source.string()}});
  auto ticket = core::addressing::read_blob_ticket(
      shared.value("result", json::object()).value("ticket", ""));
  if (!ticket) return "";
  ticket->direct_addresses.clear();
  return core::addressing::write_blob_ticket(*ticket);
}

// The pairing code `shower` shows from now on, naming only its relay; empty when it shows none.
inline std::string relay_only_pairing_code(DeviceProcess& shower) {
  const json invite = shower.call("pair_invite", json{{"ttl", 300}});
  auto payload = core::pairing::parse_pairing_code(
      invite.value("result", json::object()).value("payload", ""));
  if (!payload) return "";
  auto address = core::addressing::parse_peer_address(payload->a);
  if (!address) return "";
  std::erase_if(address->addrs, [](const auto& a) {
    return std::holds_alternative<core::addressing::SocketAddress>(a);
  });
  payload->a = core::addressing::format_address_code(*address);
  auto code = core::pairing::format_pairing_code(*payload);
  return code ? *code : "";
}

}  // namespace bc::tests::e2e

// Codes that name a device by its relay alone: a ticket or a pairing code with the device's direct
// addresses left out, so that whoever uses it reaches the device through the relay, as one
// outside its LAN does.
#pragma once

#include <stdexcept>
#include <string>
#include <variant>

#include "core/addressing/address_code.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/pairing/pairing_code.hpp"

namespace bc::tests::e2e {

inline std::string relay_only_ticket(const std::string& ticket) {
  auto read = core::addressing::read_blob_ticket(ticket);
  if (!read) throw std::runtime_error("unreadable ticket");
  read->direct_addresses.clear();
  return core::addressing::write_blob_ticket(*read);
}

inline std::string relay_only_pairing_code(const std::string& payload) {
  auto read = core::pairing::parse_pairing_code(payload);
  if (!read) throw std::runtime_error("unreadable pairing code");
  auto address = core::addressing::parse_peer_address(read->a);
  if (!address) throw std::runtime_error("unreadable address code");
  std::erase_if(address->addrs, [](const auto& entry) {
    return std::holds_alternative<core::addressing::SocketAddress>(entry);
  });
  read->a = core::addressing::format_address_code(*address);
  auto written = core::pairing::format_pairing_code(*read);
  if (!written) throw std::runtime_error("cannot write the pairing code");
  return *written;
}

}  // namespace bc::tests::e2e

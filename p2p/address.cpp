#include "p2p/address.hpp"

#include <charconv>

namespace bc::p2p {

std::string format_socket_address(const asio::ip::udp::endpoint& endpoint) {
  auto ip = endpoint.address();
  std::string host = ip.to_string();
  if (ip.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  auto bad = [&] {
    return fail(ErrorCode::invalid_argument, "not a socket address: " + std::string(text));
  };
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || port.empty())
    return bad();
  asio::error_code aec;
  auto ip = asio::ip::make_address(std::string(host), aec);
  if (aec) return bad();
  return asio::ip::udp::endpoint(ip, static_cast<unsigned short>(value));
}

std::string format_peer_address(const PeerAddress& address) {
  std::string out = address.id.to_hex();
  if (address.relay_url) out += " relay=" + *address.relay_url;
  for (const auto& ep : address.direct_addresses) out += " " + format_socket_address(ep);
  return out;
}

Result<PeerAddress> parse_peer_address(std::string_view text) {
  PeerAddress out;
  bool first = true;
  while (!text.empty()) {
    auto space = text.find(' ');
    auto word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.empty()) continue;
    if (first) {
      auto id = EndpointId::from_hex(word);
      if (!id) return std::unexpected(id.error());
      out.id = *id;
      first = false;
    } else if (word.starts_with("relay=")) {
      out.relay_url = std::string(word.substr(6));
    } else {
      auto ep = parse_socket_address(word);
      if (!ep) return std::unexpected(ep.error());
      out.direct_addresses.push_back(*ep);
    }
  }
  if (first) return fail(ErrorCode::invalid_argument, "an address starts with the endpoint id");
  return out;
}

}  // namespace bc::p2p

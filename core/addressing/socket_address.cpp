/*
 * Turns socket address text into a SocketAddress and back. The reader branches on a leading '[':
 * bracketed text goes through the scope split and inet_pton, other text through the strict IPv4
 * reader here, and both branches meet at the port. Refusals share one error text, and the result
 * is handed out after the port has been read, so a half-filled address does not escape. The two
 * IPv6 writers share one formatter and differ in a flag for IPv4-mapped addresses.
 */
#include "core/addressing/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace bc::core::addressing {

using engine::fail;
using engine::Result;

namespace {

// Digits alone pass, so a sign or a space is refused. T sets the range, since from_chars reports
// overflow: as uint16_t, "65535" is read and "65536" is not. Leading zeros count towards the ten
// characters but are otherwise accepted, so port "0080" reads as 80.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Testing the count before the store keeps out[part] within the four bytes: "1.2.3.4.5" stops
    // at its fifth piece. An empty piece covers "1..2.3" and a trailing dot.
    if (part == 4 || piece.empty() || piece.size() > 3) return std::nullopt;
    if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
    auto value = parse_decimal<unsigned>(piece);
    if (!value || *value > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

}  // namespace

namespace {
std::string format_ipv6(const std::array<std::uint8_t, 16>& a, bool dotted_mapped) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);

  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_group = [](std::uint16_t g) {
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (g >> shift) & 0xf;
      if (nibble != 0 || started || shift == 0) {
        s.push_back(kHex[nibble]);
        started = true;
      }
    }
    return s;
  };

  // ::ffff:a.b.c.d for IPv4-mapped addresses (RFC 5952 section 5).
  if (dotted_mapped && groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
      groups[4] == 0 && groups[5] == 0xffff) {
    return "::ffff:" + std::to_string(a[12]) + "." + std::to_string(a[13]) + "." +
           std::to_string(a[14]) + "." + std::to_string(a[15]);
  }

  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 gives start 2 and
    // length 2, and is written 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Stops on the run's last group, because the loop's own ++i then moves past it.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so none is added.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += hex_group(groups[i]);
  }
  return out;
}

}  // namespace

std::string format_ipv6_rfc5952(const std::array<std::uint8_t, 16>& address) {
  return format_ipv6(address, true);
}

std::string format_ipv6_compressed(const std::array<std::uint8_t, 16>& address) {
  return format_ipv6(address, false);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress result;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("invalid socket address");
    }
    std::string_view host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      auto scope = parse_decimal<std::uint32_t>(host.substr(percent + 1));
      if (!scope) return fail("invalid socket address");
      result.scope_id = *scope;
      host = host.substr(0, percent);
    }
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string host_text(host);
    if (host_text.empty() || inet_pton(AF_INET6, host_text.c_str(), result.address.data()) != 1) {
      return fail("invalid socket address");
    }
    result.is_v6 = true;
  } else {
    // Unbracketed IPv6 text such as "::1:80" also lands here and fails, as "::1" is not dotted
    // decimal.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid socket address");
    auto v4 = parse_ipv4(text.substr(0, colon));
    if (!v4) return fail("invalid socket address");
    std::memcpy(result.address.data(), v4->data(), 4);
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal<std::uint16_t>(port_text);
  if (!port) return fail("invalid socket address");
  result.port = *port;
  return result;
}

std::string format_socket_address(const SocketAddress& address) {
  if (!address.is_v6) {
    return std::to_string(address.address[0]) + "." + std::to_string(address.address[1]) + "." +
           std::to_string(address.address[2]) + "." + std::to_string(address.address[3]) + ":" +
           std::to_string(address.port);
  }
  std::string out = "[" + format_ipv6_rfc5952(address.address);
  // Scope 0 stands for no scope, so "[::1%0]:9" is written back as "[::1]:9".
  if (address.scope_id != 0) out += "%" + std::to_string(address.scope_id);
  out += "]:" + std::to_string(address.port);
  return out;
}

}  // namespace bc::core::addressing

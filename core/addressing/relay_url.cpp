/*
 * Takes a relay URL apart and writes it back in one normal form, or returns an error with the
 * reason. The text is cleaned, then cut from left to right into scheme, credentials, host, port,
 * path, query and fragment, and the result is assembled from the converted pieces. The scheme
 * decides early between two sets of rules: those with a default port get a parsed host, backslash
 * separators and a path that is never empty, while others, such as "relay", keep an opaque host.
 */
#include "core/addressing/relay_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/addressing/socket_address.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::addressing {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

// Each refusal in this code is built here, so callers see the same context with a varying reason.
Result<std::string> invalid(std::string_view reason) {
  return fail(EngineError::context("invalid relay URL", std::string(reason)));
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// The sets add to a common base: bytes outside printable ASCII are encoded in all of them, and
// c0_control adds nothing more.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // C0 controls and everything above '~'
  const auto any = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != chars.npos;
  };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return any(" \"<>`");
    case EncodeSet::query:
      return any(" \"#<>");
    case EncodeSet::special_query:
      return any(" \"#<>'");
    case EncodeSet::path:
      return any(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// '%' belongs to no set, so escapes already present pass through and are not encoded twice: "a
// b%20" becomes "a%20b%20".
void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%4" or a bad "%zz" is copied literally,
    // while "%41" becomes 'A' (4 * 16 + 1 = 65).
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Reads one part of an IPv4 host in the radix its prefix names: "0x10" is 16, "010" is 8 and a
// bare "0x" is 0. "08" gives nothing, since 8 is no octal digit.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xffffffffULL * 256) return value;  // already out of every range; stop growing
  }
  return value;
}

// Decides whether a host must be treated as IPv4, by its last label, ignoring one trailing dot.
// All-digit labels count even when ipv4_number rejects them, so "example.09" is later refused as
// an address and not kept as a name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == host.npos ? host.npos : dot - start));
    if (dot == host.npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && ascii_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == host.npos ? host.npos : dot - start));
    if (dot == host.npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return invalid("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid("invalid IPv4 address");
  }
  // The last number fills all the bytes that the earlier ones leave. In "127.1" there are two
  // numbers, so the last may use 24 bits and must be below 2^24.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  // Earlier numbers take one byte each from the top: "127.1" gives 1 + (127 << 24), written as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xff) + "." + std::to_string((ipv4 >> 16) & 0xff) + "." +
         std::to_string((ipv4 >> 8) & 0xff) + "." + std::to_string(ipv4 & 0xff);
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return invalid("empty host");
  if (input.front() == '[') {
    // This also refuses a lone "[", so there are at least two characters when the brackets are cut
    // off below.
    if (input.back() != ']') return invalid("unclosed IPv6 address");
    const std::string inner(input.substr(1, input.size() - 2));
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1)
      return invalid("invalid IPv6 address");
    return "[" + format_ipv6_compressed(bytes) + "]";
  }
  // Decoding comes before the character checks, so an escaped separator such as "%2F" is refused
  // like a plain '/'. It happens once: a '%' still present afterwards is forbidden.
  const std::string decoded = percent_decode(input);
  if (!engine::is_valid_utf8(decoded)) return invalid("host is not UTF-8");
  std::string domain;
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return invalid("international host names are not supported");
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
      return invalid("forbidden character in host");
    }
    domain.push_back(ascii_lower(ch));
  }
  if (domain.empty()) return invalid("empty host");
  if (ends_in_number(domain)) return parse_ipv4_host(domain);
  return domain;
}

// The opaque host of a URL whose scheme has no special rules: kept as written, with the
// characters outside printable ASCII percent-encoded; the forbidden host code points refuse it.
Result<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_host(input);
  std::string out;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    // Unlike in parse_host, '%' is allowed here, because escapes in an opaque host are kept and
    // not decoded.
    if (c == 0 || c == ' ' ||
        std::string_view("#/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
      return invalid("forbidden character in host");
    }
  }
  percent_encode(out, input, EncodeSet::c0_control);
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  // Of the two-character texts only ".." qualifies; the escaped spellings are longer and match in
  // either letter case.
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (char c : s) lower.push_back(ascii_lower(c));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The result does double duty: having a default port is also what marks a scheme as special in
// normalize_relay_url.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

Result<std::string> normalize_relay_url(std::string_view raw) {
  // Strip leading and trailing C0 controls and spaces, then drop every tab and line break.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  // Scheme.
  if (text.empty() || !ascii_alpha(text[0])) return invalid("missing scheme");
  std::size_t pos = 0;
  std::string scheme;
  while (pos < text.size() && (ascii_alpha(text[pos]) || ascii_digit(text[pos]) ||
                               text[pos] == '+' || text[pos] == '-' || text[pos] == '.')) {
    scheme.push_back(ascii_lower(text[pos]));
    ++pos;
  }
  if (pos >= text.size() || text[pos] != ':') return invalid("missing scheme");
  ++pos;
  // default_port knows nothing of "file", so without this check it would pass as a scheme with an
  // opaque host.
  if (scheme == "file") return invalid("unsupported scheme");
  const auto port_default = default_port(scheme);
  // Schemes without special rules: '\\' separates nothing, the host is opaque, no port is
  // implied, and an empty path stays empty.
  const bool special = port_default.has_value();
  const auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };

  if (special) {
    // Any slashes or backslashes before the authority.
    while (pos < text.size() && is_separator(text[pos])) ++pos;
  } else {
    // Only the "//" form names a host, as a relay URL must.
    if (text.compare(pos, 2, "//") != 0) return invalid("no host");
    pos += 2;
  }

  std::size_t authority_end = pos;
  while (authority_end < text.size() && !is_separator(text[authority_end]) &&
         text[authority_end] != '?' && text[authority_end] != '#') {
    ++authority_end;
  }
  // This and the pieces cut from it later are views into text, which must not change until the
  // result is built.
  std::string_view authority = std::string_view(text).substr(pos, authority_end - pos);
  std::string_view rest = std::string_view(text).substr(authority_end);

  std::string username, password;
  const bool has_credentials = authority.rfind('@') != std::string_view::npos;
  // The last '@' ends the credentials and the first ':' splits them. "u@v:b:c@h" gives the user
  // "u%40v", the password "b%3Ac" and the host "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    percent_encode(username, credentials.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) {
      percent_encode(password, credentials.substr(colon + 1), EncodeSet::userinfo);
    }
    authority = authority.substr(at + 1);
  }

  // Host and port: the port separator is the first ':' outside brackets.
  std::size_t host_end = 0;
  // Colons inside brackets belong to an IPv6 address, so "[::1]:80" splits before "80".
  bool in_brackets = false;
  for (; host_end < authority.size(); ++host_end) {
    const char c = authority[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
  }
  const std::string_view host_text = authority.substr(0, host_end);
  auto host = special ? parse_host(host_text) : parse_opaque_host(host_text);
  if (!host) return host;
  std::optional<std::uint32_t> port;
  if (host_end < authority.size()) {
    const std::string_view port_text = authority.substr(host_end + 1);
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!ascii_digit(c)) return invalid("invalid port");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after every digit keeps the value at or below 655359 before the refusal, so a
      // long run of digits cannot overflow.
      if (value > 65535) return invalid("port out of range");
    }
    // An empty port ("h:") is dropped, and so is the scheme's default. The default is read only
    // for special schemes, where it is present.
    if (!port_text.empty() && (!special || static_cast<int>(value) != *port_default)) {
      port = value;
    }
  }
  if (host->empty() && (has_credentials || port))
    return invalid("credentials or port without host");

  // Path, query and fragment.
  std::string_view path_text = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path_text.size());
  std::optional<std::string_view> query, fragment;
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    query = rest.substr(1, hash == rest.npos ? rest.npos : hash - 1);
    rest.remove_prefix(hash == rest.npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') fragment = rest.substr(1);

  std::vector<std::string> segments;
  // A URL without special rules and without a path keeps its empty path ("relay://h").
  if (special || !path_text.empty()) {
    if (!path_text.empty() && is_separator(path_text.front())) path_text.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
      std::size_t sep = start;
      while (sep < path_text.size() && !is_separator(path_text[sep])) ++sep;
      const bool last = sep >= path_text.size();
      const std::string_view raw_segment = path_text.substr(start, sep - start);
      std::string segment;
      percent_encode(segment, raw_segment, EncodeSet::path);
      if (is_double_dot(segment)) {
        // At the root there is nothing to remove, and a surplus ".." is ignored.
        if (!segments.empty()) segments.pop_back();
        // A final dot segment names a directory, so an empty segment keeps the trailing slash:
        // "/a/b/.." becomes "/a/".
        if (last) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(std::move(segment));
      }
      if (last) break;
      start = sep + 1;
    }
  }

  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += *host;
  if (port) out += ":" + std::to_string(*port);
  for (const auto& segment : segments) out += "/" + segment;
  if (query) {
    out += "?";
    // The two query sets differ in the single quote, which becomes "%27" under special schemes and
    // stays as it is under the others.
    percent_encode(out, *query, special ? EncodeSet::special_query : EncodeSet::query);
  }
  if (fragment) {
    out += "#";
    percent_encode(out, *fragment, EncodeSet::fragment);
  }
  return out;
}

}  // namespace bc::core::addressing

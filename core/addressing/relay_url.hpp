// Relay URLs, parsed and serialised as the WHATWG URL standard does for absolute URLs of the
// special schemes "http", "https", "ws", "wss" and "ftp" ("https://Relay.Example" becomes
// "https://relay.example/").
//
// What the parser does, in the standard's order: leading and trailing C0 controls and spaces are
// stripped and tabs and line breaks removed; the scheme is lower-cased; any run of '/' or '\'
// before the authority is skipped; user name and password are percent-encoded with the userinfo
// set; the host is percent-decoded, lower-cased and checked for forbidden code points, read as an
// IPv4 address when its last label is numeric (decimal, octal "0..." and hex "0x..." parts, the
// last part filling the remaining bytes), or as a bracketed IPv6 address written back compressed;
// the scheme's default port is dropped; path segments are percent-encoded with the path set and
// "." and ".." segments (also as "%2e") resolved; query and fragment are percent-encoded with
// their sets. An empty path becomes "/".
//
// Deliberately not supported (refused as "invalid relay URL"): other schemes (a relay is reached
// over HTTP(S)), "file" URLs, and hosts with non-ASCII characters, which the standard would run
// through IDNA processing. ASCII labels (including "xn--" ones) are taken as they are.
//
// Thread: pure function.
#pragma once

#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::signal {

// The serialised URL, or "invalid relay URL" with the reason as cause.
Result<std::string> normalize_relay_url(std::string_view text);

}  // namespace bc::core::signal

// Relay URLs, parsed and serialised as the WHATWG URL standard does for absolute URLs: those of
// the special schemes "http", "https", "ws", "wss" and "ftp" ("https://Relay.Example" becomes
// "https://relay.example/"), and those of any other scheme that name a host after "//", among
// them the endpoint's own relay URLs "relay://<ip>:<port>/<relay key>", which serialise as
// they are written.
//
// What the parser does, in the standard's order: leading and trailing C0 controls and spaces are
// stripped and tabs and line breaks removed; the scheme is lower-cased; for a special scheme any
// run of '/' or '\' before the authority is skipped; user name and password are percent-encoded
// with the userinfo set. A special scheme's host is percent-decoded, lower-cased and checked for
// forbidden code points, read as an IPv4 address when its last label is numeric (decimal, octal
// "0..." and hex "0x..." parts, the last part filling the remaining bytes), or as a bracketed
// IPv6 address written back compressed; the scheme's default port is dropped. Any other scheme's
// host is opaque: kept as written (letter case included) with bytes outside printable ASCII
// percent-encoded, refused when it holds a forbidden host code point; a bracketed IPv6 address is
// written back compressed; the port is kept; '\' separates nothing. Path segments are
// percent-encoded with the path set and "." and ".." segments (also as "%2e") resolved; query and
// fragment are percent-encoded with their sets. An empty path becomes "/" for a special scheme
// and stays empty otherwise ("relay://h").
//
// Deliberately not supported (refused as "invalid relay URL"): "file" URLs, URLs of other schemes
// without a host ("mailto:a@b", "relay:/x": a relay is reached at a host), and special-scheme
// hosts with non-ASCII characters, which the standard would run through IDNA processing. ASCII
// labels (including "xn--" ones) are taken as they are.
//
// Thread: pure function.
#pragma once

#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::addressing {

using engine::Result;

// The serialised URL, or "invalid relay URL" with the reason as cause.
Result<std::string> normalize_relay_url(std::string_view text);

}  // namespace bc::core::addressing

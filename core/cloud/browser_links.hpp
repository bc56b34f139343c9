// Browser links: the service's gateway fetches a running share of this device through its
// ticket and serves it as an ordinary download link.
//
// create_browser_link(ticket, filename, ttl_days, size): needs `cloud_token` (else
//   kNoBrowserLinkToken, nothing sent); POST /v1/weblink with the body {"filename", "size",
//   "ticket", "ttl_days"} (sorted keys, pretty-printed); transport failure "could not reach the
//   gateway"; the answer through read_api_response; `code` and `url` are the answer's texts,
//   else empty.
// browser_link_status(code): GET /v1/weblink/{code}/status, the code percent-encoded as one path
//   segment, without a token, limited to 10 s; no answer, the time-out or a status of 400 or more
//   fail with "could not check the gateway"; a body that is not JSON fails with the reader's
//   message. `status` is the answer's text (else empty), `size` a non-negative integer (else
//   none).
//
// Blocking; run on the blocking pool. Nothing is stored locally.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::cloud {

using engine::Result;

inline constexpr std::string_view kNoBrowserLinkToken =
    "finish Brindlecove setup before creating a browser link";
inline constexpr std::string_view kGatewayUncheckable = "could not check the gateway";
inline constexpr std::chrono::seconds kBrowserLinkStatusTimeout{10};

struct BrowserLink {
  std::string code;
  std::string url;
};

struct BrowserLinkStatus {
  std::string status;
  std::optional<std::uint64_t> size;
};

Result<BrowserLink> create_browser_link(std::string_view ticket, std::string_view filename,
                                        std::uint32_t ttl_days, std::uint64_t size);
Result<BrowserLinkStatus> browser_link_status(std::string_view code);

}  // namespace bc::core::cloud

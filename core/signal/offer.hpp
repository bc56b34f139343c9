// The offer a sender makes to a recipient: what is offered, how large it is and the ticket that
// names what to fetch. Plain value; fields in record order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/packages/package_records.hpp"

namespace bc::core::signal {

struct Offer {
  std::string request_id;
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t file_count = 0;
  bool is_folder = false;
  std::string ticket;
  std::optional<std::string> note;
  std::optional<packages::PackageSummary> package;
};

}  // namespace bc::core::signal

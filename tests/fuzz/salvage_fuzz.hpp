// A fuzz target for the salvage of a damaged history.db, with a small template and a generator of
// damage that matters to it.
//
// The template is a history.db written by the records modules themselves (settings, contacts,
// transfers and their packages, the file index with its name index), with 1 KiB pages so that each
// table spans several leaves in a file of a few dozen KiB. It is made once per process in a folder
// of its own under the system's temporary folder and kept in memory.
//
// An input is a list of edits to the template's bytes: 3 bytes of offset (big-endian, taken modulo
// the template's size), 1 byte of length (1 to 16), then that many bytes written there; a list
// that ends early ends there. So every input is a valid one, and a failure replays from its bytes.
//
// salvage_one(input): writes the damaged file, salvages it into a fresh one under a step bound,
// and checks what a salvage promises: it ends; a copy it says was written is a sound database
// whose tables hold the rows it counted; nothing is left behind when it says none was written.
// Returns what was broken, none when everything held.
//
// start_one(input): writes the damaged file, runs the check at start on it as the program does
// (judged against what its records modules need, under a step bound), and checks what a start
// promises: it ends without leaving the file in place; a file it set aside is named in a notice;
// no notice promises what the next start does not do; the settings, contacts, history and file
// index then answer, and a receive gets its row; the next start finds nothing more to do.
// Returns what was broken, none when everything held.
//
// DamageGenerator: inputs from a seed, biased towards the bytes that steer a reader (page headers,
// cell pointers, the first bytes of cells, the file header) rather than the names and paths most
// of the file holds; next_on_first_page() writes over page 1 alone (the file header, the schema
// page's header and cell pointers, the schema records), the page every checkpoint writes.
//
// Thread: one at a time (the files are per process).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace bc::tests::fuzz {

// The template's bytes and its page size.
const std::string& salvage_template();
constexpr std::size_t kTemplatePageSize = 1024;

std::optional<std::string> salvage_one(std::span<const std::uint8_t> input);
std::optional<std::string> start_one(std::span<const std::uint8_t> input);

class DamageGenerator {
 public:
  explicit DamageGenerator(std::uint64_t seed) : random_(seed) {}
  std::vector<std::uint8_t> next();
  std::vector<std::uint8_t> next_on_first_page();

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  std::mt19937_64 random_;
};

}  // namespace bc::tests::fuzz

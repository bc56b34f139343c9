// Test-only: inputs for property tests of the readers of peer input. Header-only; included by
// *_test.cpp files alone.
//
// MutatedInputs yields, from a fixed seed, a mix of texts built at random from pieces that matter
// to name and path rules (dots, blanks of several widths, both separators, ':', NUL and other
// controls, bytes that are not UTF-8, ordinary letters) and mutations of the given samples
// (pieces inserted, bytes replaced or removed, halves swapped, samples joined). The same seed
// gives the same sequence, so a failure names an input that can be replayed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bc::core::engine::testing {

class MutatedInputs {
 public:
  explicit MutatedInputs(std::vector<std::string> samples, std::uint64_t seed = 0x5eed)
      : samples_(std::move(samples)), random_(seed) {
    if (samples_.empty()) samples_.push_back("");
  }

  std::string next() {
    std::string out = pick(2) == 0 ? built() : mutated();
    return out;
  }

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

 private:
  std::string_view piece() {
    static constexpr std::string_view kPieces[] = {".",
                                                   "..",
                                                   " ",
                                                   "\t",
                                                   "/",
                                                   "\\",
                                                   ":",
                                                   std::string_view("\0", 1),
                                                   "\n",
                                                   "\x7f",
                                                   "\xc2\x85",
                                                   "\xc2\xa0",
                                                   "\xe3\x80\x80",
                                                   "\xe2\x80\x8b",
                                                   "\xff",
                                                   "\xc3",
                                                   "a",
                                                   "Z",
                                                   "7",
                                                   "-",
                                                   "files/",
                                                   "voice/",
                                                   "C:",
                                                   "%2e",
                                                   "\xc3\xa9",
                                                   "\xf0\x9f\x98\x80",
                                                   "?",
                                                   "*",
                                                   "|",
                                                   "~",
                                                   "\r",
                                                   "\x1b"};
    return kPieces[pick(std::size(kPieces))];
  }

  std::string built() {
    std::string out;
    const std::size_t n = pick(12);
    for (std::size_t i = 0; i < n; ++i) out.append(piece());
    return out;
  }

  std::string mutated() {
    std::string out = samples_[pick(samples_.size())];
    const std::size_t steps = 1 + pick(4);
    for (std::size_t i = 0; i < steps; ++i) {
      switch (pick(5)) {
        case 0:  // insert a piece
          out.insert(pick(out.size() + 1), piece());
          break;
        case 1:  // replace one byte
          if (!out.empty()) out[pick(out.size())] = static_cast<char>(pick(256));
          break;
        case 2:  // remove a run
          if (!out.empty()) {
            const std::size_t at = pick(out.size());
            out.erase(at, 1 + pick(out.size() - at));
          }
          break;
        case 3:  // swap the halves at a random cut
          if (!out.empty()) {
            const std::size_t cut = pick(out.size());
            out = out.substr(cut) + out.substr(0, cut);
          }
          break;
        default:  // join another sample
          out.append(samples_[pick(samples_.size())]);
          break;
      }
    }
    return out;
  }

  std::vector<std::string> samples_;
  std::mt19937_64 random_;
};

}  // namespace bc::core::engine::testing

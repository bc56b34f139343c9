// bc_salvage_fuzz [--first-page] [--runs N] [--seed S] [input files…]: with files, runs each saved
// input through the salvage's fuzz target and says which broke what; without, runs N generated
// inputs (10,000 unless told) from seed S and saves the first that breaks something as
// salvage-broken-<n>.bin in the current folder. With --first-page, the inputs write over page 1
// and go through the whole start (start_one). Exits 1 when an input broke something.
//
// A fuzzing engine that brings its own main links the target through LLVMFuzzerTestOneInput
// instead (compile this file with BC_FUZZ_ENGINE defined).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/salvage_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto broken = bc::tests::fuzz::salvage_one({data, size})) {
    std::fprintf(stderr, "salvage fuzz: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}

#ifndef BC_FUZZ_ENGINE
int main(int argc, char** argv) {
  long runs = 10'000;
  unsigned long long seed = 1;
  std::vector<std::string> files;
  bool first_page = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--first-page") {
      first_page = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atol(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else {
      files.emplace_back(arg);
    }
  }
  int status = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    const auto broken = first_page ? bc::tests::fuzz::start_one(input)
                                   : bc::tests::fuzz::salvage_one(input);
    std::printf("%s: %s\n", file.c_str(), broken ? broken->c_str() : "ok");
    if (broken) status = 1;
  }
  if (!files.empty()) return status;
  bc::tests::fuzz::DamageGenerator generator(seed);
  for (long i = 0; i < runs; ++i) {
    const auto input = first_page ? generator.next_on_first_page() : generator.next();
    if (const auto broken = first_page ? bc::tests::fuzz::start_one(input)
                                       : bc::tests::fuzz::salvage_one(input)) {
      const std::string name = "salvage-broken-" + std::to_string(i) + ".bin";
      std::ofstream(name, std::ios::binary)
          .write(reinterpret_cast<const char*>(input.data()),
                 static_cast<std::streamsize>(input.size()));
      std::printf("input %ld broke it (saved as %s): %s\n", i, name.c_str(), broken->c_str());
      return 1;
    }
    if ((i + 1) % 1000 == 0) std::printf("%ld inputs\n", i + 1);
  }
  std::printf("%ld inputs, none broke it\n", runs);
  return 0;
}
#endif

// offer_path against a recipient on loopback: what the offer it sends is called.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine/test_support.hpp"
#include "core/signal/offer_package.hpp"
#include "core/signal/offer_test_support.hpp"

namespace bc::core::signal {
namespace {

namespace fs = std::filesystem;
using testing::OfferTest;
using testing::ScriptedRecipient;

class OfferPathTest : public OfferTest {};

// The offer carries the last component of the path as given, with trailing separators and "."
// components ignored; a path ending in ".." has none and is offered as "file".
TEST_F(OfferPathTest, TheOfferIsNamedByThePathsLastComponent) {
  set_wake_switch(false);
  ScriptedRecipient bea;
  bea.answer_with("no thanks");
  engine::testing::TempDir files;
  const fs::path base = files.path();
  engine::testing::write_file(base / "dir" / "inside.txt", "in");
  engine::testing::write_file(base / "dir" / "sub" / "deep.txt", "deep");
  engine::testing::write_file(base / "photo.jpg", "jpeg");
  struct Case {
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {(base / "photo.jpg").string(), "photo.jpg"},
      {(base / "dir").string() + "/", "dir"},
      {(base / "dir").string() + "//./", "dir"},
      {(base / "dir" / "sub").string() + "/..", "file"},
  };
  const std::string to = addressing::format_address_code(bea.address());
  for (const auto& c : cases) {
    auto sent = engine::block_on(offer_path(to, c.path, std::nullopt));
    ASSERT_TRUE(sent) << c.path << ": " << sent.error().full_text();
    EXPECT_EQ(sent->answer, "no thanks");
  }
  const auto offers = bea.offers();
  ASSERT_EQ(offers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto offer = nlohmann::json::parse(offers[i], nullptr, false);
    ASSERT_TRUE(offer.is_object()) << offers[i];
    EXPECT_EQ(offer["name"], cases[i].name) << cases[i].path;
  }
}

}  // namespace
}  // namespace bc::core::signal

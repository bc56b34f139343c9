#include "core/signal/offer_decision.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/addressing/blob_ticket.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/history/testing.hpp"
#include "core/signal/offer_test_support.hpp"
#include "core/signal/unknown_offers.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::signal {

using addressing::format_address_code;
using addressing::parse_device_id;
using addressing::parse_socket_address;
using addressing::PeerAddress;
using engine::Result;
using offers::Offer;

namespace {

using testing::OfferTest;
using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class DecisionTest : public OfferTest {
 protected:
  void SetUp() override {
    OfferTest::SetUp();
    folder_ = data_.root() / "Incoming";
    std::filesystem::create_directories(folder_);
    free_bytes(kMax);
    auto db = engine::history_db_path();
    ASSERT_TRUE(db);
    db_ = *db;
  }
  void TearDown() override {
    decision_testing::set_free_space_query({});
    OfferTest::TearDown();
  }
  void free_bytes(std::uint64_t bytes) {
    decision_testing::set_free_space_query(
        [bytes](const std::filesystem::path&) -> std::expected<std::uint64_t, std::error_code> {
          return bytes;
        });
  }
  void add_contact(const std::string& name, const std::string& reference,
                   std::string_view kind = "contact") {
    auto added = contacts::upsert_contact(db_, name, reference, kind);
    ASSERT_TRUE(added) << added.error().full_text();
  }
  // Decides with a fresh channel; the events it sent, in order.
  struct Outcome {
    Result<OfferDecision> decision;
    std::vector<InboxEvent> events;
  };
  Outcome decide(Offer offer, const std::string& sender, bool inline_receive = true) {
    auto [events, inbox] = engine::make_bounded_channel<InboxEvent>(16);
    auto decision = engine::block_on(decide_incoming_offer(std::move(offer), std::move(events),
                                                           folder_, sender, inline_receive));
    Outcome out{std::move(decision), {}};
    for (;;) {
      auto next = engine::block_on(
          inbox.receive_for(std::chrono::milliseconds(inline_receive ? 10 : 5000)));
      if (!next) break;
      out.events.push_back(std::move(*next));
      if (!inline_receive && std::holds_alternative<InboxFailed>(out.events.back())) break;
    }
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    auto db = core::history::testing::raw_db(db_);
    auto stmt = db.prepare("SELECT peer_id || ' ' || status FROM offers ORDER BY id");
    if (!stmt) return out;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      out.push_back(*stmt->column_text(0));
    }
    return out;
  }
  static packages::PackageSummary summary() {
    return packages::PackageSummary{
        .id = "0123456789abcdef0123456789abcdef",
        .created_at = 1'700'000'000,
        .title = "Trip + voice",
        .item_count = 3,
        .note = std::nullopt,
        .voice_name = "memo.webm",
    };
  }

  std::filesystem::path folder_;
  std::filesystem::path db_;
  const std::string bea_ = core::testing::key_hex(7);
};

TEST(SizeLimit, OnlyPlainDecimalNumbersAreALimit) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t mb;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0}, {"", 0},     {"0", 0},        {"ten", 0},
      {"-5", 0},         {"+", 0},    {"-", 0},        {"18446744073709551616", 0},
      {"10", 10},        {"+10", 10}, {"  10 \t", 10}, {"\u00a010\u2003", 10},
      {"++10", 0},       {"1 0", 0},  {"10MB", 0},     {"18446744073709551615", kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_size_limit_mb(c.text), c.mb) << (c.text ? *c.text : "(none)");
  }
}

TEST_F(DecisionTest, AStrangerIsTurnedAwayBeforeAnyOtherCheck) {
  ASSERT_TRUE(engine::set_setting(kMaxAutoAcceptKey, "1"));
  free_bytes(0);
  Offer offer = testing::plain_offer("huge.bin", 5'000'000);
  offer.package = summary();
  offer.package->id = "not hex";
  auto out = decide(offer, bea_);
  ASSERT_TRUE(out.decision) << out.decision.error().full_text();
  EXPECT_EQ(out.decision->answer(), "rejected: not in contacts");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(std::get<InboxRejectedUnknown>(out.events[0]),
            (InboxRejectedUnknown{bea_, "huge.bin"}));
  EXPECT_EQ(statuses(), std::vector<std::string>{bea_ + " rejected_unknown"});
}

TEST_F(DecisionTest, TheSenderIsFoundByIdByAddressCodeOrByTheExactText) {
  // By address code: a contact saved with Bea's address code matches her bare id.
  PeerAddress address;
  address.id = *parse_device_id(bea_);
  address.addrs.insert(*parse_socket_address("127.0.0.1:4433"));
  add_contact("Bea", format_address_code(address));
  // A reference that is no device id, as an older build may have left it.
  {
    auto db = core::history::testing::raw_db(db_);
    core::history::testing::sql(db,
                                "INSERT INTO contacts (name, device_id, kind, added_at) "
                                "VALUES ('Legacy', 'legacy-phone', 'contact', 1)");
  }
  free_bytes(0);  // every accepted sender is then turned away for space, naming who it was
  struct Case {
    std::string sender;
    std::string from_name;  // empty: not a contact
  };
  const std::vector<Case> cases = {
      {bea_, "Bea"},        {"legacy-phone", "Legacy"},      {" legacy-phone", ""},
      {"LEGACY-PHONE", ""}, {core::testing::key_hex(8), ""},
  };
  for (const auto& c : cases) {
    // Each stranger on its own, not folded into the burst of the one before.
    unknown_offers_testing::reset();
    auto out = decide(testing::plain_offer(), c.sender);
    ASSERT_TRUE(out.decision) << out.decision.error().full_text();
    ASSERT_EQ(out.events.size(), 1u) << c.sender;
    if (c.from_name.empty()) {
      EXPECT_EQ(out.decision->answer(), "rejected: not in contacts") << c.sender;
    } else {
      EXPECT_EQ(std::get<InboxRejectedNoSpace>(out.events[0]).from_name, c.from_name) << c.sender;
    }
  }
}

TEST_F(DecisionTest, AnInvalidPackageIsRecordedWithoutAnEvent) {
  add_contact("Bea", bea_);
  Offer offer = testing::plain_offer();
  offer.package = summary();
  offer.package->item_count = 1025;
  auto out = decide(offer, bea_);
  ASSERT_TRUE(out.decision);
  EXPECT_EQ(out.decision->answer(), "rejected: invalid transfer package metadata");
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(statuses(), std::vector<std::string>{bea_ + " rejected_invalid_package"});
}

TEST_F(DecisionTest, TheSizeLimitCountsWholeMegabytes) {
  add_contact("Bea", bea_);
  free_bytes(0);  // what passes the limit is then stopped by the space check
  struct Case {
    std::string limit;
    std::uint64_t size;
    bool too_large;
  };
  const std::vector<Case> cases = {
      {"10", 10'485'760, false},
      {"10", 10'485'761, true},
      {" +10 ", 10'485'761, true},
      {"0", kMax, false},
      {"-10", kMax, false},
      {"17592186044415", kMax, true},
      {"17592186044416", kMax, false},
      {"99999999999999999999", kMax, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(engine::set_setting(kMaxAutoAcceptKey, c.limit));
    auto out = decide(testing::plain_offer("big.iso", c.size), bea_);
    ASSERT_TRUE(out.decision) << out.decision.error().full_text();
    ASSERT_EQ(out.events.size(), 1u);
    if (c.too_large) {
      const auto mb = parse_size_limit_mb(c.limit);
      EXPECT_EQ(out.decision->answer(), "rejected: larger than the " + std::to_string(mb) +
                                            " MB this device accepts automatically");
      EXPECT_EQ(std::get<InboxRejectedTooLarge>(out.events[0]),
                (InboxRejectedTooLarge{"Bea", "big.iso", c.size, mb}));
    } else {
      EXPECT_TRUE(std::holds_alternative<InboxRejectedNoSpace>(out.events[0])) << c.limit;
    }
  }
}

TEST_F(DecisionTest, FreeSpaceMustCoverTheSizeAndTheMargin) {
  add_contact("Bea", bea_);
  struct Case {
    std::uint64_t size;
    std::uint64_t free;
    bool enough;
    std::string mib;
  };
  const std::vector<Case> cases = {
      {0, 268'435'456, true, ""},
      {0, 268'435'455, false, "255"},
      {1'000, 268'436'456, true, ""},
      {1'000, 268'436'455, false, "256"},
      {kMax - 5, kMax - 1, false, std::to_string((kMax - 1) / 1'048'576)},
  };
  for (const auto& c : cases) {
    free_bytes(c.free);
    // A receive that cannot reach anybody ends the accepted ones; only the decision counts here.
    auto out = decide(testing::plain_offer("a.bin", c.size), bea_, false);
    ASSERT_TRUE(out.decision) << out.decision.error().full_text();
    if (c.enough) {
      EXPECT_TRUE(out.decision->accepted()) << c.free;
      ASSERT_FALSE(out.events.empty());
      EXPECT_TRUE(std::holds_alternative<InboxAccepted>(out.events[0]));
    } else {
      EXPECT_EQ(out.decision->answer(),
                "rejected: not enough free space (" + c.mib + " MiB available)");
      ASSERT_EQ(out.events.size(), 1u);
      EXPECT_EQ(std::get<InboxRejectedNoSpace>(out.events[0]),
                (InboxRejectedNoSpace{"Bea", "a.bin", c.size, c.free}));
    }
  }
}

TEST_F(DecisionTest, AFailedFreeSpaceQueryFailsTheDecisionAndRecordsNothing) {
  add_contact("Bea", bea_);
  decision_testing::set_free_space_query({});  // the real query, on a folder that is not there
  folder_ = data_.root() / "gone" / "Incoming";
  auto out = decide(testing::plain_offer(), bea_);
  ASSERT_FALSE(out.decision);
  EXPECT_EQ(out.decision.error().short_text(), "checking free space in " + folder_.string());
  EXPECT_EQ(out.decision.error().full_text(),
            "checking free space in " + folder_.string() + ": No such file or directory");
  EXPECT_TRUE(out.events.empty());
  EXPECT_TRUE(statuses().empty());
}

TEST_F(DecisionTest, AnAcceptedFileGoesStraightIntoTheReceiveFolder) {
  add_contact("Bea", bea_);
  Offer offer = testing::plain_offer("photo.jpg");
  offer.file_count = 4;
  offer.note = "  hello\u0085 there  ";
  auto out = decide(offer, bea_);
  // The ticket cannot be read: the inline receive fails, and so does the decision.
  ASSERT_FALSE(out.decision);
  EXPECT_EQ(out.decision.error().short_text(), "that doesn't look like a Brindlecove ticket");
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(std::get<InboxAccepted>(out.events[0]),
            (InboxAccepted{bea_, "Bea", "photo.jpg", 1234, "hello there", std::nullopt,
                           std::nullopt, 4}));
  EXPECT_EQ(std::get<InboxFailed>(out.events[1]),
            (InboxFailed{"photo.jpg", "that doesn't look like a Brindlecove ticket"}));
  EXPECT_EQ(statuses(), std::vector<std::string>{bea_ + " accepted"});
  // No sender folder and no package row for a plain offer.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Bea"));
}

// A name longer than 120 characters arrives cut there, but still as the kind of file it was (a
// stranger's offer shows it as its row and event keep it, cleaned as every offered name is).
TEST_F(DecisionTest, AnOfferedNameCutAt120CharactersKeepsItsExtension) {
  const std::string name = "Minutes of the " + std::string(120, 'm') + " long-named committee.pdf";
  const std::string cleaned = "Minutes of the " + std::string(101, 'm') + ".pdf";
  auto out = decide(testing::plain_offer(name), bea_);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(std::get<InboxRejectedUnknown>(out.events[0]), (InboxRejectedUnknown{bea_, cleaned}));
  auto db = core::history::testing::raw_db(db_);
  auto stmt = db.prepare("SELECT name FROM offers");
  ASSERT_TRUE(stmt);
  auto row = stmt->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*stmt->column_text(0), cleaned);
}

TEST_F(DecisionTest, AnAcceptedPackageGetsItsFolderAndRowBeforeTheReceive) {
  add_contact("Bea", bea_);
  Offer offer = testing::plain_offer("Trip");
  offer.note = "the offer's note";
  offer.package = summary();
  offer.package->note = " \u0001 ";  // cleans to nothing: no note at all
  std::filesystem::create_directories(folder_ / "Bea" / "Trip");
  auto out = decide(offer, bea_, false);
  ASSERT_TRUE(out.decision) << out.decision.error().full_text();
  EXPECT_TRUE(out.decision->accepted());
  ASSERT_GE(out.events.size(), 1u);
  EXPECT_EQ(std::get<InboxAccepted>(out.events[0]),
            (InboxAccepted{bea_, "Bea", "Trip", 1234, std::nullopt, summary().id, "memo.webm", 3}));
  auto db = core::history::testing::raw_db(db_);
  EXPECT_EQ(core::history::testing::sql_text(db, "SELECT direction FROM packages"), "receive");
  EXPECT_EQ(core::history::testing::sql_text(db, "SELECT peer_id FROM packages"), bea_);
  EXPECT_EQ(core::history::testing::sql_text(db, "SELECT peer_name FROM packages"), "Bea");
  // The taken name is left alone: the package goes to "Trip (2)".
  EXPECT_EQ(core::history::testing::sql_text(db, "SELECT local_path FROM packages"),
            (folder_ / "Bea" / "Trip (2)").string());
}

// The package's folder is claimed when the offer is accepted, so a second offer of the title
// decided meanwhile gets a folder of its own; a receive that fails gives the claim up again.
TEST_F(DecisionTest, AnAcceptedPackageClaimsItsFolderUntilItsReceiveFails) {
  add_contact("Bea", bea_);
  Offer offer = testing::plain_offer("Trip");
  offer.package = summary();
  // Held: the first claim stays while the second offer is decided.
  std::filesystem::create_directories(folder_ / "Bea");
  ASSERT_TRUE(engine::create_unique_directory(folder_ / "Bea", "Trip"));
  auto out = decide(offer, bea_);
  // The ticket cannot be read: the inline receive fails and the claim it was given goes.
  ASSERT_FALSE(out.decision);
  auto db = core::history::testing::raw_db(db_);
  EXPECT_EQ(core::history::testing::sql_text(db, "SELECT local_path FROM packages"),
            (folder_ / "Bea" / "Trip (2)").string());
  EXPECT_TRUE(std::filesystem::exists(folder_ / "Bea" / "Trip"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Bea" / "Trip (2)"));
}

// Once "accepted" went out, whatever keeps the receive from starting is told as that offer's
// failure, under its name and with the decision's own error, both when the decision receives
// inline and when it would start the receive on its own.
TEST_F(DecisionTest, ADecisionThatFailsAfterAcceptingTellsTheFailureUnderTheOffersName) {
  add_contact("Bea", bea_);
  struct Case {
    const char* what;
    bool package;
    std::function<void(const std::filesystem::path&)> block;
  };
  const std::vector<Case> cases = {
      // The sender's folder cannot be made: a file stands where it goes.
      {"package folder", true,
       [](const std::filesystem::path& folder) {
         core::engine::testing::write_file(folder / "Bea", "not a folder");
       }},
      // No name can be claimed in a receive folder that is not a folder.
      {"file name", false,
       [](const std::filesystem::path& folder) {
         std::filesystem::remove_all(folder);
         core::engine::testing::write_file(folder, "not a folder");
       }},
  };
  for (const bool inline_receive : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (inline_receive ? " inline" : " spawned"));
      std::filesystem::remove_all(folder_);
      std::filesystem::create_directories(folder_);
      c.block(folder_);
      Offer offer = testing::plain_offer("Trip");
      // A ticket that reads, so that its name is claimed (one that does not read is the
      // receive's to refuse).
      addressing::BlobTicket ticket{addressing::DeviceId(core::testing::test_key(7)),
                                    std::nullopt,
                                    {},
                                    blobs::BlobFormat::raw,
                                    *blobs::BlobHash::from_hex(std::string(64, 'a'))};
      offer.ticket = addressing::write_blob_ticket(ticket);
      if (c.package) offer.package = summary();
      auto out = decide(offer, bea_, inline_receive);
      ASSERT_FALSE(out.decision);
      ASSERT_EQ(out.events.size(), 2u);
      EXPECT_TRUE(std::holds_alternative<InboxAccepted>(out.events[0]));
      EXPECT_EQ(std::get<InboxFailed>(out.events[1]),
                (InboxFailed{"Trip", out.decision.error().short_text()}));
    }
  }
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
}

TEST_F(DecisionTest, AClosedChannelLosesOnlyTheEvents) {
  add_contact("Bea", bea_);
  free_bytes(10);
  auto [events, inbox] = engine::make_bounded_channel<InboxEvent>(1);
  inbox.close();
  auto decision = engine::block_on(
      decide_incoming_offer(testing::plain_offer(), std::move(events), folder_, bea_, true));
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->answer(), "rejected: not enough free space (0 MiB available)");
  EXPECT_EQ(statuses(), std::vector<std::string>{bea_ + " rejected_no_space"});
}

}  // namespace
}  // namespace bc::core::signal

// Receiving accepted offers from a sender in the same process over loopback QUIC, the events
// they report, the two guards, and the inbox slots.
#include "core/signal/accepted_offer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "blobs/test_util.hpp"
#include "core/addressing/address_code.hpp"
#include "core/transfer/receive_test_support.hpp"
#include "core/transfer/receive_transfer.hpp"

namespace bc::core::signal {

using addressing::DeviceId;
using addressing::format_address_code;
using addressing::PeerAddress;
using engine::Result;
using transfer::kTooManyBytesMessage;
using transfer::kWrongSenderMessage;

namespace {

namespace fs = std::filesystem;
using engine::testing::read_file;
using engine::testing::write_file;
using namespace std::chrono_literals;

// Each test shares something from sender_, describes it with offer_for, adjusts the fields it is
// about, and checks what run gives back together with the files and history rows left behind.
class AcceptedOfferReceive : public transfer::testing::ReceiveTest {
 protected:
  std::string sender_id() { return sender_.endpoint().id().to_hex(); }

  // The destination's folder exists, as the decision's receive folder does.
  AcceptedOffer offer_for(const transfer::OutgoingTransfer& send, fs::path destination,
                          std::uint64_t size) {
    // The parent folder is made while destination is still whole; it is moved into the offer
    // further down.
    fs::create_directories(destination.parent_path());
    AcceptedOffer offer;
    offer.ticket = send.ticket;
    offer.destination = std::move(destination);
    offer.peer_id = sender_id();
    offer.from_name = "Ana";
    // The announced name is fixed and need not match the destination's file name, which is why
    // failures are expected under "photo.jpg" even when the test shares big.bin.
    offer.name = "photo.jpg";
    offer.item_count = 1;
    offer.size = size;
    return offer;
  }

  // Runs the receive and gives its result and the one event it sent.
  std::pair<Result<std::uint64_t>, InboxEvent> run(AcceptedOffer offer) {
    // The receive runs to its end before anything is read from the channel, so there must be room
    // for its event; with a full channel the send would wait and block_on would not return.
    auto [tx, rx] = engine::make_bounded_channel<InboxEvent>(16);
    auto result = engine::block_on(receive_accepted_offer(std::move(offer), std::move(tx)));
    auto event = engine::block_on(rx.receive());
    EXPECT_TRUE(event);
    // The receive let go of its sender: nothing more arrives and the channel is closed.
    auto after = engine::block_on(rx.receive());
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_TRUE(after.error().is_closed());
    }
    // A missing event has already failed the expectation above; the empty InboxFailed only avoids
    // dereferencing nothing, so the test can go on to its own checks.
    return {std::move(result), event ? std::move(*event) : InboxEvent(InboxFailed{})};
  }

  // Reads the history database directly. The query neither orders nor filters by transfer, so it
  // suits tests with a single receive row at that moment.
  std::string row_status() {
    auto db = core::history::testing::raw_db(data_.data_dir() / "history.db");
    return core::history::testing::sql_text(
        db, "SELECT status FROM transfers WHERE direction = 'receive'");
  }
};

TEST_F(AcceptedOfferReceive, ASingleFileArrivesAndIsReportedDownloaded) {
  const auto content = blobs::test_bytes(200'000, 3);
  write_file(root() / "out" / "photo.jpg", std::string(content.begin(), content.end()));
  auto send = sender_.share_file(root() / "out" / "photo.jpg");
  const fs::path destination = root() / "in" / "photo.jpg";
  fs::create_directories(destination.parent_path());
  auto [result, event] = run(offer_for(send, destination, content.size()));
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(read_file(destination), std::string(content.begin(), content.end()));
  ASSERT_TRUE(std::holds_alternative<InboxDownloaded>(event));
  EXPECT_EQ(inbox_event_kind(event), "downloaded");
  // The whole struct is compared, so the absent package id, note and voice name must stay absent.
  // The byte count is the file's own 200,000, without the transfer's overhead.
  EXPECT_EQ(std::get<InboxDownloaded>(event),
            (InboxDownloaded{"Ana", "photo.jpg", destination.string(), content.size(), std::nullopt,
                             std::nullopt, std::nullopt, 1}));
  EXPECT_EQ(row_status(), "done");
}

// The ticket itself is good in both rounds; only the claimed sender is wrong, so the failure comes
// from comparing the two.
TEST_F(AcceptedOfferReceive, ATicketOfAnotherDeviceThanTheSenderFails) {
  write_file(root() / "out" / "photo.jpg", "bytes");
  auto send = sender_.share_file(root() / "out" / "photo.jpg");
  const fs::path destination = root() / "in" / "photo.jpg";
  // One id is well formed but belongs to a freshly generated key, the other cannot be read at all;
  // both must end in the same message.
  for (const std::string& peer_id :
       {p2p::SecretKey::generate().public_key().to_hex(), std::string("not a device")}) {
    SCOPED_TRACE(peer_id);
    AcceptedOffer offer = offer_for(send, destination, 5);
    offer.peer_id = peer_id;
    auto [result, event] = run(std::move(offer));
    ASSERT_FALSE(result);
    EXPECT_EQ(std::get<InboxFailed>(event),
              (InboxFailed{"photo.jpg", std::string(kWrongSenderMessage)}));
    EXPECT_FALSE(fs::exists(destination));
  }
  // A refused sender still leaves a history row: two rounds, two failed receives.
  auto db = core::history::testing::raw_db(data_.data_dir() / "history.db");
  EXPECT_EQ(core::history::testing::sql_int(db,
                                            "SELECT COUNT(*) FROM transfers WHERE direction = "
                                            "'receive' AND status = 'failed'"),
            2);
}

// The peer id may be an address code instead of the plain hex id. Only the device id is filled in,
// because that is what the guard compares with the ticket.
TEST_F(AcceptedOfferReceive, TheSendersAddressCodeNamesItsDeviceToo) {
  write_file(root() / "out" / "photo.jpg", "bytes");
  auto send = sender_.share_file(root() / "out" / "photo.jpg");
  PeerAddress address;
  address.id = DeviceId(sender_.endpoint().id().bytes());
  AcceptedOffer offer = offer_for(send, root() / "in" / "photo.jpg", 5);
  offer.peer_id = format_address_code(address);
  auto [result, event] = run(std::move(offer));
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_TRUE(std::holds_alternative<InboxDownloaded>(event));
}

TEST_F(AcceptedOfferReceive, MoreBytesThanTheOfferAnnouncedStopTheReceive) {
  // The allowance is 4,194,304 bytes, so the content is 7,194,304 bytes. Announced as 1000, the
  // receive may take 4,195,304 bytes and is stopped with almost 3 MB still to come.
  const auto content = blobs::test_bytes(kOfferSizeAllowance + 3'000'000, 8);
  write_file(root() / "out" / "big.bin", std::string(content.begin(), content.end()));
  auto send = sender_.share_file(root() / "out" / "big.bin");
  const fs::path destination = root() / "in" / "big.bin";
  fs::create_directories(destination.parent_path());
  auto [result, event] = run(offer_for(send, destination, 1000));
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<InboxFailed>(event),
            (InboxFailed{"photo.jpg", std::string(kTooManyBytesMessage)}));
  EXPECT_FALSE(fs::exists(destination));
  // Checked before the second receive below, because row_status could not tell two receive rows
  // apart.
  EXPECT_EQ(row_status(), "failed");

  // Announced truthfully, the same content arrives; so does content within the allowance.
  auto [ok, downloaded] = run(offer_for(send, destination, content.size()));
  ASSERT_TRUE(ok) << ok.error().full_text();
  // Announced in full, the same content has a ceiling of 7,194,304 + 4,194,304 = 11,388,608 bytes
  // and fits.
  EXPECT_EQ(std::get<InboxDownloaded>(downloaded).bytes, content.size());
}

TEST_F(AcceptedOfferReceive, APackageWithinItsSizeAndAllowanceIsReportedWithItsFields) {
  // The announced 1002 bytes are 1000 for a.txt and 2 for b/c.txt. The nested entry also shows
  // that subfolders are recreated under the destination.
  auto send = sender_.share_entries({{"a.txt", std::string(1000, 'a')}, {"b/c.txt", "cc"}});
  AcceptedOffer offer = offer_for(send, root() / "in" / "folder", 1002);
  offer.name = "folder";
  offer.note = "hello";
  offer.voice_name = "memo.webm";
  offer.item_count = 2;
  auto [result, event] = run(std::move(offer));
  ASSERT_TRUE(result) << result.error().full_text();
  const auto& downloaded = std::get<InboxDownloaded>(event);
  EXPECT_EQ(downloaded.note, std::optional<std::string>("hello"));
  EXPECT_EQ(downloaded.voice_name, std::optional<std::string>("memo.webm"));
  EXPECT_EQ(downloaded.item_count, 2u);
  EXPECT_EQ(read_file(root() / "in" / "folder" / "b" / "c.txt"), "cc");
}

TEST_F(AcceptedOfferReceive, ADamagedTicketIsReportedWithTheShortMessage) {
  write_file(root() / "out" / "photo.jpg", "bytes");
  auto send = sender_.share_file(root() / "out" / "photo.jpg");
  AcceptedOffer offer = offer_for(send, root() / "in" / "photo.jpg", 5);
  // Only the last three characters are spoiled and the length stays the same, so the ticket fails
  // when it is read, before any connection.
  offer.ticket = offer.ticket.substr(0, offer.ticket.size() - 3) + "!!!";
  auto [result, event] = run(std::move(offer));
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<InboxFailed>(event),
            (InboxFailed{"photo.jpg", "that doesn't look like a Brindlecove ticket"}));
}

TEST_F(AcceptedOfferReceive, AnUnreachableSenderIsReportedFailed) {
  // Short connect timing keeps the test from waiting out the normal limits for a sender that will
  // not answer.
  transfer::receive_testing::set_connect_timing(300ms, 10ms);
  // Binding an endpoint and closing it again gives a real, well-formed address where nobody
  // listens any more.
  auto gone = p2p::Endpoint::bind(engine::Runtime::instance().io_context().get_executor(),
                                  transfer::testing::loopback_endpoint_options());
  ASSERT_TRUE(gone);
  const auto address = gone->address();
  engine::block_on(gone->close());
  AcceptedOffer offer;
  // The hash of empty content is enough here: the connection fails before anything is asked for.
  offer.ticket = addressing::write_blob_ticket(addressing::blob_ticket_from_address(
      address, blobs::hash_bytes({}), blobs::BlobFormat::hash_seq));
  offer.destination = root() / "in" / "Trip";
  offer.peer_id = address.id.to_hex();
  offer.name = "Trip";
  offer.package_id = "0123456789abcdef0123456789abcdef";
  auto [result, event] = run(std::move(offer));
  // The override is global, so it is reset before the first assertion that could leave the test
  // early.
  transfer::receive_testing::set_connect_timing(std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  const auto& failed = std::get<InboxFailed>(event);
  EXPECT_EQ(failed.name, "Trip");
  // Only the beginning is compared, leaving room for detail after it.
  EXPECT_TRUE(failed.error.starts_with("could not reach the sender (are they still online?)"))
      << failed.error;
  // Nothing may be left under the destination's name. is_empty throws for a missing folder, so
  // "in" itself has to exist.
  EXPECT_TRUE(fs::is_empty(root() / "in"));
}

// The receiving end is dropped before the receive starts, so its event has nowhere to go; neither
// the result nor the history row may suffer from that.
TEST_F(AcceptedOfferReceive, WithTheLoopGoneTheRowIsStillFinished) {
  write_file(root() / "out" / "photo.jpg", "bytes");
  auto send = sender_.share_file(root() / "out" / "photo.jpg");
  auto [tx, rx] = engine::make_bounded_channel<InboxEvent>(1);
  { auto dropped = std::move(rx); }
  auto result = engine::block_on(
      receive_accepted_offer(offer_for(send, root() / "in" / "photo.jpg", 5), std::move(tx)));
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(row_status(), "done");
}

TEST(InboxSlots, CloseInboxEmptiesTheRegistrationAndKeepsAForeignEndpoint) {
  auto endpoint = p2p::Endpoint::bind(engine::Runtime::instance().io_context().get_executor(),
                                      transfer::testing::loopback_endpoint_options());
  ASSERT_TRUE(endpoint);
  const std::string id = endpoint->id().to_hex();
  // Neither a well-formed id of another device nor an empty one may release the endpoint, yet both
  // must empty the registration.
  for (const std::string& other : {std::string(64, 'a'), std::string()}) {
    auto [tx, rx] = engine::make_bounded_channel<InboxEvent>(1);
    {
      // Both locks are scoped to end before close_inbox, which takes the same non-recursive
      // mutexes and would otherwise deadlock.
      std::lock_guard lock(INBOX_REGISTRATION.mutex);
      INBOX_REGISTRATION.registration.emplace(InboxRegistration{"inbox", true, std::move(tx)});
    }
    {
      std::lock_guard lock(INBOX_ENDPOINT.mutex);
      // The slot gets its own handle; the local one stays usable for the next round and for the
      // close at the end.
      INBOX_ENDPOINT.endpoint = *endpoint;
    }
    close_inbox(other);
    {
      std::lock_guard lock(INBOX_REGISTRATION.mutex);
      EXPECT_FALSE(INBOX_REGISTRATION.registration);
    }
    // The registration's sender went with it: the channel closed.
    auto received = engine::block_on(rx.receive());
    ASSERT_FALSE(received);
    EXPECT_TRUE(received.error().is_closed());
    std::lock_guard lock(INBOX_ENDPOINT.mutex);
    EXPECT_TRUE(INBOX_ENDPOINT.endpoint) << other;
  }
  // The endpoint's own id is the one that empties the endpoint slot.
  close_inbox(id);
  {
    std::lock_guard lock(INBOX_ENDPOINT.mutex);
    EXPECT_FALSE(INBOX_ENDPOINT.endpoint);
  }
  engine::block_on(endpoint->close());
}

TEST(FreeSpaceContext, PassesBytesAndWrapsTheError) {
  auto ok = free_space_context(std::uint64_t{12345}, "/srv/Incoming");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 12345u);
  auto failed = free_space_context(
      std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)), "/srv/Incoming");
  ASSERT_FALSE(failed);
  // The short text stops at the added context; the full text appends the system's message after a
  // colon.
  EXPECT_EQ(failed.error().short_text(), "checking free space in /srv/Incoming");
  EXPECT_EQ(failed.error().full_text(),
            "checking free space in /srv/Incoming: " +
                std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace bc::core::signal

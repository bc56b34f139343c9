// Devices that reach each other through a relay server (the brindlecove-relay program, on
// loopback): a ticket that names the relay is read by every receiver and redeemed through the
// relay when it is the only way; the first dial by bare id after start finds the peer's address
// record; an offer reaches its recipient through any relay of the recipient's address.
#include <filesystem>
#include <memory>
#include <string>

#include "core/addressing/address_code.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/signal/offer_decision.hpp"
#include "core/signal/offer_protocol.hpp"
#include "p2p/identity.hpp"
#include "p2p/testing/support.hpp"
#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

class RelayDevicesTest : public DeviceTest {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<p2p::testing::Child>(
        std::vector<std::string>{BC_RELAY_BINARY, "--listen", "127.0.0.1:0", "--max-rate", "0"});
    auto line = relay_->line();
    ASSERT_TRUE(line && line->starts_with("relay://")) << "the relay did not start";
    url_ = *line;
  }
  void TearDown() override {
    DeviceTest::TearDown();
    if (relay_) relay_->terminate();
  }

  // A device whose home relay is this test's relay.
  DeviceProcess& relayed_device(const std::string& name) {
    return start_device(name, {{"BRINDLECOVE_RELAYS", url_}});
  }
  std::string device_id_of(DeviceProcess& device) {
    return ok_result(device.call("device_id"))["device_id"].get<std::string>();
  }

  std::unique_ptr<p2p::testing::Child> relay_;
  std::string url_;
};

TEST_F(RelayDevicesTest, ATicketNamingTheRelayIsReadAndRedeemedThroughTheRelay) {
  auto& a = relayed_device("a");
  auto& b = relayed_device("b");
  auto& c = start_device("c");  // no relay of its own: it reads the ticket and dials directly
  const fs::path source = a.root() / "outbox" / "report.pdf";
  write_pattern_file(source, 3'000'017, 11);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const std::string ticket_text = shared["ticket"].get<std::string>();

  auto ticket = core::addressing::read_blob_ticket(ticket_text);
  ASSERT_TRUE(ticket) << ticket.error().full_text();
  EXPECT_EQ(ticket->relay_url, url_);
  EXPECT_FALSE(ticket->direct_addresses.empty());

  // The same ticket without its direct addresses: the relay is the only way to the sender.
  auto relay_only = *ticket;
  relay_only.direct_addresses.clear();
  const fs::path through_relay = b.root() / "Downloads" / "report.pdf";
  fs::create_directories(through_relay.parent_path());
  const json received =
      ok_result(b.call("receive", json{{"ticket", core::addressing::write_blob_ticket(relay_only)},
                                       {"destination", through_relay.string()}}));
  EXPECT_EQ(received["bytes"], 3'000'017);
  EXPECT_TRUE(same_bytes(source, through_relay));

  const fs::path direct = c.root() / "Downloads" / "report.pdf";
  fs::create_directories(direct.parent_path());
  const json again =
      ok_result(c.call("receive", json{{"ticket", ticket_text}, {"destination", direct.string()}}));
  EXPECT_EQ(again["bytes"], 3'000'017);
  EXPECT_TRUE(same_bytes(source, direct));
}

TEST_F(RelayDevicesTest, TheFirstDialByIdAfterStartFindsThePeerThroughItsRecord) {
  auto& b = relayed_device("b");
  // The endpoint is made on this first use and comes back online (its home relay connected).
  const json address = ok_result(b.call("address"));
  EXPECT_EQ(address["relay_url"], url_);
  EXPECT_EQ(address["online"], true);
  ok_result(b.call("router_start"));

  // A device that has just started dials by bare id as its endpoint's first use: the lookup
  // needs the home relay, which the endpoint waited for.
  auto& a = relayed_device("a");
  const json answer = ok_result(a.call("offer_direct", json{{"to", device_id_of(b)}}));
  EXPECT_EQ(answer["answer"], std::string(core::signal::kNotAcceptingAnswer));
}

TEST_F(RelayDevicesTest, AnOfferReachesTheRecipientThroughAnyRelayOfItsAddress) {
  auto& b = relayed_device("b");
  ok_result(b.call("inbox_open", json{{"folder", (b.root() / "Inbox").string()}}));
  ok_result(b.call("router_start"));
  auto& a = relayed_device("a");

  // The recipient's address names a relay that answers nobody, first in order, then the one it
  // is connected to; no direct address.
  auto id = core::addressing::parse_device_id(device_id_of(b));
  ASSERT_TRUE(id);
  core::addressing::PeerAddress address{*id, {}};
  const std::string dead =
      "relay://127.0.0.1:1/" + p2p::SecretKey::generate().public_key().to_hex();
  address.addrs.insert(core::addressing::RelayAddress{dead});
  address.addrs.insert(core::addressing::RelayAddress{url_});
  ASSERT_EQ(std::get<core::addressing::RelayAddress>(*address.addrs.begin()).url, dead);

  const fs::path file = a.root() / "outbox" / "photo.jpg";
  write_pattern_file(file, 4'000, 3);
  const json sent = ok_result(a.call("send_file", json{{"path", file.string()}}));
  const json offered =
      ok_result(a.call("offer_send", json{{"send", sent["send"]},
                                          {"to", core::addressing::format_address_code(address)},
                                          {"name", "photo.jpg"},
                                          {"recipient", "b"}}));
  // b decided on it: a is no contact of b's.
  EXPECT_EQ(offered["answer"], std::string(core::signal::kNotInContacts));
}

}  // namespace
}  // namespace bc::tests::e2e

// Devices that list more direct addresses than reach them, and devices on hosts with one address
// family, as real processes on loopback. Receives by ticket, offers and pairing scans dial through
// the same endpoint: addresses where no one answers (BlackHoles) ahead of the device's own must
// not use up their time limits (15 s per receive attempt, 15 s for an offer's dial, 20 s for a
// pairing scan). A device whose kernel refuses one family's sockets shares and receives over the
// other.
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/black_holes.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/skip.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// Whether the first direct address of the ticket is one of the holes: they really come first.
bool holes_first(const std::string& ticket) {
  auto read = core::addressing::read_blob_ticket(ticket);
  if (!read || read->direct_addresses.empty()) return false;
  return read->direct_addresses.begin()->port < lowest_port(std::vector<core::addressing::SocketAddress>(
                                                    std::next(read->direct_addresses.begin(), 2),
                                                    read->direct_addresses.end()));
}

class ManyAddressesTest : public DeviceTest {};

TEST_F(ManyAddressesTest, ATicketWithSilentAddressesAheadOfTheSendersIsReceived) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path source = a.root() / "outbox" / "report.pdf";
  write_pattern_file(source, 300'000, 11);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  std::unique_ptr<BlackHoles> holes;
  const std::string ticket = with_holes_in_ticket(shared["ticket"].get<std::string>(), holes);
  ASSERT_TRUE(holes_first(ticket));
  const fs::path destination = b.root() / "Downloads" / "report.pdf";
  fs::create_directories(destination.parent_path());
  // The silent addresses are dialled beside the sender's own, not each in turn to its time limit:
  // alone the receive answers in under a second, and a dialler that waited on the holes one
  // after the other took over 40 s. The bound leaves a loaded machine room and catches that.
  const json received = ok_result(
      b.call("receive", json{{"ticket", ticket}, {"destination", destination.string()}}, 10s));
  EXPECT_EQ(received["bytes"], 300'000);
  EXPECT_TRUE(same_bytes(source, destination));
}

TEST_F(ManyAddressesTest, AnOfferToAnAddressCodeWithSilentAddressesAheadArrives) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  ok_result(b.call("inbox_open", json{{"folder", (b.root() / "Inbox").string()}}));
  ok_result(b.call("router_start"));
  std::unique_ptr<BlackHoles> holes;
  const std::string code = with_holes_in_address_code(
      ok_result(b.call("my_address_code"))["code"].get<std::string>(), holes);
  const fs::path file = a.root() / "outbox" / "photo.jpg";
  write_pattern_file(file, 4'000, 3);
  const json sent = ok_result(a.call("send_file", json{{"path", file.string()}}));
  // b decides on it itself: a is no contact of b's. Through the service it could not have been
  // decided at all (there is none).
  const json offered = ok_result(
      a.call("offer_send",
             json{{"send", sent["send"]}, {"to", code}, {"name", "photo.jpg"}, {"recipient", "b"}},
             120s));
  EXPECT_EQ(offered["answer"], "rejected: not in contacts");
}

TEST_F(ManyAddressesTest, APairingCodeWithSilentAddressesAheadPairs) {
  auto& a = start_device("desk", {{"BRINDLECOVE_DEVICE_NAME", "Desk"}});
  auto& b = start_device("laptop", {{"BRINDLECOVE_DEVICE_NAME", "Laptop"}});
  const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
  std::unique_ptr<BlackHoles> holes;
  const std::string payload = with_holes_in_pairing_code(invite["payload"].get<std::string>(), holes);
  const json scanned = ok_result(b.call("pair_scan", json{{"payload", payload}}, 120s));
  EXPECT_EQ(scanned["name"], "Desk");
  EXPECT_TRUE(a.wait_event("paired-device", 10s));
}

// The device whose kernel refuses one family binds the wildcard of that family and the loopback
// address of the other (the filter refuses the wildcard's socket before anything is bound); its
// peer binds both loopback addresses. Each shares and the other receives.
TEST_F(ManyAddressesTest, ADeviceWithOneAddressFamilySharesAndReceives) {
  if (!refused_family_supported()) BC_SKIP_UNLESS_CI() << "this kernel takes no seccomp filter";
  struct Case {
    int refused;
    const char* binds;
  };
  for (const Case& c : {Case{AF_INET6, "127.0.0.1:0,[::]:0"}, Case{AF_INET, "0.0.0.0:0,[::1]:0"}}) {
    const std::string suffix = c.refused == AF_INET6 ? "no-v6" : "no-v4";
    SCOPED_TRACE(suffix);
    DeviceOptions limited;
    limited.name = "limited-" + suffix;
    limited.root = root() / limited.name;
    limited.env = {{"BRINDLECOVE_BIND_ADDRESSES", c.binds}};
    limited.refused_family = c.refused;
    auto& x = start_device(std::move(limited));
    auto& y = start_device("both-" + suffix, {{"BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0,[::1]:0"}});
    for (const bool x_shares : {true, false}) {
      auto& from = x_shares ? x : y;
      auto& to = x_shares ? y : x;
      const std::string name = x_shares ? "from-x.bin" : "from-y.bin";
      const fs::path source = from.root() / "outbox" / name;
      write_pattern_file(source, 200'000, x_shares ? 21 : 22);
      const json shared = ok_result(from.call("share_path", json{{"path", source.string()}}));
      ASSERT_TRUE(shared.is_object()) << name;
      // Only the family the sharing side has is in its ticket.
      auto ticket = core::addressing::read_blob_ticket(shared["ticket"].get<std::string>());
      ASSERT_TRUE(ticket);
      if (x_shares) {
        for (const auto& s : ticket->direct_addresses) EXPECT_EQ(s.is_v6, c.refused == AF_INET);
      }
      const fs::path destination = to.root() / "Downloads" / name;
      fs::create_directories(destination.parent_path());
      ok_result(to.call("receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}},
                        120s));
      EXPECT_TRUE(same_bytes(source, destination)) << name;
    }
  }
}

}  // namespace
}  // namespace bc::tests::e2e

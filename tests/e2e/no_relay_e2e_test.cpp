// A device with no relay (the default) given a ticket or an address code whose only addresses
// are private ones: from another network nothing reaches such a device, and the device says so,
// names the setting that would, and does not spend three long attempts finding it out.
//
// The private addresses are made unanswerable in a network namespace of the test thread's own
// (devices started from this thread live in it; the machine does not see it): loopback and a
// veth pair whose end holds 10.77.0.1/24 and routes 10.88.0.0/16 too; no one answers for
// 10.77.0.9 (on the device's own network: a sender that was there and moved) nor for 10.88.0.9
// (another private network), so what is sent there goes nowhere. Needs root
// (or CAP_NET_ADMIN and CAP_SYS_ADMIN) and ip; skipped with a message otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "blobs/hash.hpp"
#include "core/addressing/address_code.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/transfer/reachability.hpp"
#include "p2p/identity.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/skip.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// The calling thread in a network namespace of its own until the guard goes.
class OwnNetwork {
 public:
  OwnNetwork() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      refused_ = std::string("opening this thread's network namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      refused_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    std::string ip;
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) ip = p;
    if (ip.empty()) {
      refused_ = "ip is missing";
      return;
    }
    for (const std::string& step :
         {ip + " link set lo up", ip + " link add bcblack type veth peer name bcblackpeer",
          ip + " addr add 10.77.0.1/24 dev bcblack", ip + " link set bcblack up",
          ip + " link set bcblackpeer up", ip + " route add 10.88.0.0/16 dev bcblack"}) {
      if (std::system(step.c_str()) != 0) {
        refused_ = "\"" + step + "\" failed";
        return;
      }
    }
  }
  ~OwnNetwork() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::optional<std::string> refused_;
};

// 10.77.0.9 on the device's own network, or 10.88.0.9 on another.
core::addressing::SocketAddress unanswered(std::uint16_t port, bool own_network = true) {
  core::addressing::SocketAddress a;
  a.address = {10, static_cast<std::uint8_t>(own_network ? 77 : 88), 0, 9};
  a.port = port;
  return a;
}

class NoRelayTest : public DeviceTest {};

TEST_F(NoRelayTest, PrivateAddressesOnlyAndNoRelaySayARelayIsNeeded) {
  if (geteuid() != 0) BC_SKIP_UNLESS_CI() << "a network namespace needs root here: the test does not run";
  OwnNetwork network;
  if (network.refused()) BC_SKIP_UNLESS_CI() << "no network namespace of our own (" << *network.refused() << ")";
  auto& b = start_device("b");

  const auto other = core::addressing::DeviceId(p2p::SecretKey::generate().public_key().bytes());
  // A sender on another private network needs a relay; one whose addresses are on this
  // device's own network was here and has moved (or got another address): a new share finds it.
  struct Case {
    bool own_network;
    std::string_view expected;
  };
  auto started = std::chrono::steady_clock::now();
  auto took = std::chrono::steady_clock::now() - started;
  for (const Case& c : {Case{false, core::transfer::kSenderNeedsRelayMessage},
                        Case{true, core::transfer::kSenderMovedMessage}}) {
    SCOPED_TRACE(c.own_network ? "addresses on the device's own network"
                               : "addresses on another network");
    core::addressing::BlobTicket ticket;
    ticket.device_id = other;
    ticket.hash = blobs::hash_bytes({});
    ticket.direct_addresses.insert(unanswered(4000, c.own_network));
    ticket.direct_addresses.insert(unanswered(4001, c.own_network));
    const fs::path destination = b.root() / "Downloads" / "never.bin";
    fs::create_directories(destination.parent_path());
    started = std::chrono::steady_clock::now();
    const json received =
        b.call("receive", json{{"ticket", core::addressing::write_blob_ticket(ticket)},
                               {"destination", destination.string()}});
    took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error_text(received), c.expected) << received.dump();
    EXPECT_LT(took, std::chrono::seconds(15)) << "a receive that cannot reach still waited long";
    EXPECT_FALSE(fs::exists(destination));
  }

  core::addressing::PeerAddress code;
  code.id = other;
  code.addrs.insert(unanswered(4002));
  const fs::path file = b.root() / "outbox" / "note.txt";
  write_pattern_file(file, 1000, 3);
  const json sent = ok_result(b.call("send_file", json{{"path", file.string()}}));
  started = std::chrono::steady_clock::now();
  const json offered = b.call("offer_send", json{{"send", sent["send"]},
                                                 {"to", core::addressing::format_address_code(code)},
                                                 {"name", "note.txt"},
                                                 {"recipient", "Ann"}});
  took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error_text(offered), core::transfer::kRecipientNeedsRelayMessage) << offered.dump();
  EXPECT_LT(took, std::chrono::seconds(15)) << "an offer that cannot reach still waited long";
}

}  // namespace
}  // namespace bc::tests::e2e

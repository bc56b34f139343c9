// A device out of room is there and busy, not gone: tried against real device processes on
// loopback whose every incoming place strangers hold (sixteen connections from the newcomer's
// own address, so its source already has its share, and 240 from fifteen others), a receive by
// ticket, an offer and a pairing each say that the other device is busy and to try again
// shortly, and each tries again on its own a few times first, so that one meeting a crowd that
// leaves gets in without the user doing anything.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cap_attack.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/e2e/stranger_attack.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kPlaces = 256;
// The pauses between the tries (0.5 s, 1 s, 2 s): a try that says "busy" sooner did not try again.
constexpr auto kRetriesTake = 3500ms;

class BusyPeerE2eTest : public DeviceTest {};

// Takes every place of the device at `peer`, 127.0.0.1's share first.
int hold_every_place(CapHolder& strangers, const p2p::PeerAddress& peer) {
  int up = strangers.start(peer, 1, 16, "127.0.0.1");
  std::vector<std::string> others;
  for (int i = 0; i < 15; ++i) others.push_back("127.0.0." + std::to_string(10 + i));
  up += strangers.start_from(peer, others, 16);
  for (int i = 0; i < 100 && strangers.held() < kPlaces; ++i) std::this_thread::sleep_for(50ms);
  return strangers.held();
}

TEST_F(BusyPeerE2eTest, AReceiveAnOfferAndAPairingSayTheDeviceIsBusyAndTryAgainFirst) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  auto& c = start_device("c");
  ok_result(a.call("inbox_open", json{{"folder", (a.root() / "Inbox").string()}}));
  ok_result(a.call("router_start"));
  const fs::path shared = a.root() / "outbox" / "share.bin";
  fs::create_directories(shared.parent_path());
  write_pattern_file(shared, 100'000, 2);
  const std::string ticket =
      ok_result(a.call("send_file", json{{"path", shared.string()}}))["ticket"];
  const std::string code = ok_result(a.call("my_address_code"))["code"];
  auto peer = peer_of_ticket(ticket);
  ASSERT_TRUE(peer);
  const fs::path note = b.root() / "outbox" / "note.txt";
  fs::create_directories(note.parent_path());
  write_pattern_file(note, 2'000, 3);

  struct Case {
    const char* what;
    std::string busy_words;
    // Starts the operation; the reply's id on the device that runs it.
    std::function<std::int64_t()> start;
    DeviceProcess* runs_on;
  };
  int n = 0;
  const Case cases[] = {
      {"a receive by ticket",
       "the sender's device is busy with too many connections — try again shortly",
       [&] {
         const fs::path destination = b.root() / "Downloads" / ("share-" + std::to_string(++n));
         fs::create_directories(destination.parent_path());
         return b.send("receive",
                       json{{"ticket", ticket}, {"destination", destination.string()}});
       },
       &b},
      {"an offer", "the recipient's device is busy with too many connections — try again shortly",
       [&] {
         const json sent = ok_result(b.call("send_file", json{{"path", note.string()}}));
         return b.send("offer_send", json{{"send", sent["send"]},
                                          {"to", code},
                                          {"name", "note.txt"},
                                          {"recipient", "a"}});
       },
       &b},
      {"a pairing", "the other device is busy with too many connections — try again shortly",
       [&] {
         const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
         return c.send("pair_scan", json{{"payload", invite["payload"]}});
       },
       &c},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    {
      // The crowd stays: the words say busy, once the tries are spent.
      CapHolder strangers;
      ASSERT_EQ(hold_every_place(strangers, *peer), kPlaces);
      const auto began = std::chrono::steady_clock::now();
      const auto reply = each.runs_on->wait_reply(each.start(), 30s);
      ASSERT_TRUE(reply) << "no reply";
      EXPECT_EQ(error_text(*reply), each.busy_words);
      EXPECT_GE(std::chrono::steady_clock::now() - began, kRetriesTake) << "it did not try again";
    }
    {
      // The crowd leaves while it waits to try again: it gets in on its own.
      CapHolder strangers;
      ASSERT_EQ(hold_every_place(strangers, *peer), kPlaces);
      const auto id = each.start();
      std::this_thread::sleep_for(300ms);
      strangers.stop();
      const auto reply = each.runs_on->wait_reply(id, 30s);
      ASSERT_TRUE(reply) << "no reply";
      EXPECT_TRUE(reply->value("ok", false)) << *reply;
    }
  }
}

}  // namespace
}  // namespace bc::tests::e2e

// Pairing and name exchange between real device processes on loopback: a code shown on one
// device and scanned on another makes both record each other as own devices; a rename travels
// with the next profile sync; the showing side bounds silent and oversized requesters; names are
// checked where they are one's own and stored as sent where they are the other device's.
#include <string>
#include <vector>

#include "core/pairing/pair_protocol.hpp"
#include "core/pairing/pairing_code.hpp"
#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

class PairingE2eTest : public DeviceTest {
 protected:
  static std::string id_of(DeviceProcess& device) {
    return ok_result(device.call("device_id"))["device_id"].get<std::string>();
  }
  static json devices_of(DeviceProcess& device) { return ok_result(device.call("my_devices")); }
  // The one own device of `device`, checked to be `peer` under `name`.
  static void expect_only_device(DeviceProcess& device, const std::string& peer_id,
                                 const std::string& name) {
    const json list = devices_of(device);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["canonical_id"], peer_id);
    EXPECT_EQ(list[0]["name"], name);
    EXPECT_EQ(list[0]["kind"], "device");
    // The peer's own address code is kept when it named the device the connection proved.
    EXPECT_TRUE(list[0]["device_id"].get<std::string>().starts_with("qzaddr")) << list.dump();
  }
  // The address code a shown code carries.
  static std::string invite_addr(const json& invite) {
    auto payload = core::pairing::parse_pairing_code(invite["payload"].get<std::string>());
    EXPECT_TRUE(payload);
    return payload ? payload->a : std::string();
  }
};

TEST_F(PairingE2eTest, ScanningAShownCodeMakesBothDevicesTrustEachOther) {
  auto& a = start_device("desk", {{"BRINDLECOVE_DEVICE_NAME", "Desk Ä"}});
  auto& b = start_device("laptop", {{"BRINDLECOVE_DEVICE_NAME", "Laptop"}});
  const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
  EXPECT_EQ(invite["name"], "Desk Ä");
  ASSERT_TRUE(invite["payload"].get<std::string>().starts_with("qzpair1:"));
  EXPECT_TRUE(invite["qr_svg"].get<std::string>().starts_with("<?xml"));

  // Pasted from a chat, with white space around it.
  const json scanned = ok_result(
      b.call("pair_scan", json{{"payload", "  " + invite["payload"].get<std::string>() + "\n"}}));
  EXPECT_EQ(scanned["name"], "Desk Ä");
  auto event = a.wait_event("paired-device", 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["name"], "Laptop");
  EXPECT_TRUE((*event)["device_id"].get<std::string>().starts_with("qzaddr"));

  expect_only_device(a, id_of(b), "Laptop");
  expect_only_device(b, id_of(a), "Desk Ä");

  // A third device pairs with the same code, and scanning twice keeps one row.
  auto& c = start_device("tablet", {{"BRINDLECOVE_DEVICE_NAME", "Tablet"}});
  ok_result(c.call("pair_scan", json{{"payload", invite["payload"]}}));
  ok_result(c.call("pair_scan", json{{"payload", invite["payload"]}}));
  EXPECT_EQ(devices_of(c).size(), 1u);
  auto second = a.wait_event("paired-device", 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["name"], "Tablet");
  EXPECT_EQ(devices_of(a).size(), 2u);

  // A rename on A reaches B (and C) with the next sync from either side.
  ok_result(a.call("set_device_name", json{{"name", "  Studio  "}}));
  const json counts = ok_result(a.call("refresh_device_names"));
  EXPECT_EQ(counts, (json{{"total", 2}, {"reachable", 2}, {"updated", 0}}));
  expect_only_device(b, id_of(a), "Studio");
  ok_result(c.call("set_device_name", json{{"name", "Tablet 2"}}));
  const json from_b = ok_result(b.call("refresh_device_names"));
  EXPECT_EQ(from_b, (json{{"total", 1}, {"reachable", 1}, {"updated", 0}}));
  const json from_a = ok_result(a.call("refresh_device_names"));
  EXPECT_EQ(from_a, (json{{"total", 2}, {"reachable", 2}, {"updated", 1}}));
}

TEST_F(PairingE2eTest, ReplacedStoppedAndMissingCodesAreRefused) {
  auto& a = start_device("desk");
  auto& b = start_device("laptop");
  const json first = ok_result(a.call("pair_invite", json{{"ttl", 0}}));
  const json second = ok_result(a.call("pair_invite", json{{"ttl", 0}}));
  EXPECT_NE(first["payload"], second["payload"]);
  EXPECT_EQ(error_text(b.call("pair_scan", json{{"payload", first["payload"]}})),
            "that pairing code has expired \u2014 show a fresh QR");
  ok_result(a.call("pair_stop"));
  EXPECT_EQ(error_text(b.call("pair_scan", json{{"payload", second["payload"]}})),
            "no pairing code is being shown on that device");
  EXPECT_TRUE(devices_of(a).empty());
  EXPECT_TRUE(devices_of(b).empty());

  // Not a code at all: refused before anything is dialled.
  EXPECT_EQ(error_text(b.call("pair_scan", json{{"payload", "QZPAIR1:abc"}})),
            "that isn't a Brindlecove pairing code (expected qzpair1:\u2026)");
  // Scanning one's own code: the endpoint does not dial itself.
  const json own = ok_result(b.call("pair_invite", json{{"ttl", 30}}));
  EXPECT_EQ(error_text(b.call("pair_scan", json{{"payload", own["payload"]}})),
            "could not reach the other device");
}

TEST_F(PairingE2eTest, TheShowingSideBoundsSilentAndOversizedRequesters) {
  auto& a = start_device("desk");
  auto& b = start_device("laptop");
  ok_result(a.call("pair_timings", json{{"accept_ms", 500}, {"read_ms", 500}, {"close_ms", 500}}));
  const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
  const std::string address = ok_result(a.call("my_address_code"))["code"];

  for (const char* mode : {"silent", "open_silent"}) {
    const json held = ok_result(b.call("pair_raw", json{{"to", address}, {"mode", mode}}));
    EXPECT_TRUE(held["closed"].get<bool>()) << mode;
    EXPECT_LT(held["after_ms"].get<int>(), 15000) << mode;
  }
  // Over the limit, and not a request: no reply at all, nothing stored.
  for (const json& args : {json{{"size", 16385}}, json{{"body", "not json"}},
                           json{{"body", R"({"name":"x","addr":"y"})"}}}) {
    json call{{"to", address}, {"mode", "body"}};
    call.update(args);
    EXPECT_TRUE(ok_result(b.call("pair_raw", call))["reply"].is_null()) << args.dump();
  }
  // Exactly at the limit the request is read (and judged: a wrong secret).
  std::string padded = R"({"name":"x","addr":"y","nonce":"0","pad":")";
  padded += std::string(16384 - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), 16384u);
  const json at_limit =
      ok_result(b.call("pair_raw", json{{"to", address}, {"mode", "body"}, {"body", padded}}));
  EXPECT_EQ(
      at_limit["reply"],
      R"({"ok":false,"name":"","addr":"","error":"that pairing code has expired — show a fresh QR"})");
  EXPECT_TRUE(devices_of(a).empty());

  // The code is still live for a well-behaved device.
  ok_result(b.call("pair_scan", json{{"payload", invite["payload"]}}));
  EXPECT_EQ(devices_of(a).size(), 1u);
}

// A device whose own name could not be stored as a contact name on the other side is told so
// before it shows or scans anything, with the name rule's own words; nothing is half-paired.
TEST_F(PairingE2eTest, ADeviceWhoseOwnNameBreaksTheRuleIsToldBeforeItPairs) {
  struct Case {
    std::string what;
    std::string name;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"long", std::string(65, 'n'), "name is limited to 64 characters"},
      {"bell", "Desk\x07", "name cannot contain control characters"},
      {"c1", "De\xC2\x9Bsk", "name cannot contain control characters"},
  };
  auto& fine = start_device("fine", {{"BRINDLECOVE_DEVICE_NAME", "Fine"}});
  const json invite = ok_result(fine.call("pair_invite", json{{"ttl", 300}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& odd = start_device(c.what, {{"BRINDLECOVE_DEVICE_NAME", c.name}});
    EXPECT_EQ(error_text(odd.call("pair_invite", json{{"ttl", 300}})), c.refusal);
    EXPECT_EQ(error_text(odd.call("pair_scan", json{{"payload", invite["payload"]}})), c.refusal);
    EXPECT_TRUE(devices_of(odd).empty());
  }
  EXPECT_FALSE(fine.wait_event("paired-device", 500ms));
  EXPECT_TRUE(devices_of(fine).empty());
  // The code on show is untouched and still pairs a device whose name reads.
  auto& laptop = start_device("laptop", {{"BRINDLECOVE_DEVICE_NAME", "Laptop"}});
  EXPECT_EQ(ok_result(laptop.call("pair_scan", json{{"payload", invite["payload"]}}))["name"],
            "Fine");
  expect_only_device(fine, id_of(laptop), "Laptop");
}

// The showing side stores whatever name a requester with the right secret sends, trimmed, and
// "Device" for a blank one; every such request gets its accepting reply.
TEST_F(PairingE2eTest, TheShowingSideStoresTheRequestersNameAsSent) {
  auto& a = start_device("desk", {{"BRINDLECOVE_DEVICE_NAME", "Desk"}});
  auto& b = start_device("laptop");
  const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
  auto payload = core::pairing::parse_pairing_code(invite["payload"].get<std::string>());
  ASSERT_TRUE(payload) << payload.error().full_text();
  const std::string to = ok_result(a.call("my_address_code"))["code"];
  const std::string own = ok_result(b.call("my_address_code"))["code"];
  struct Case {
    std::string sent;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"  " + std::string(70, 'x') + "  ", std::string(70, 'x')},
      {"Lap\ttop\x01", "Lap\ttop\x01"},
      {" \n ", "Device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string body = core::pairing::write_pair_request_json({c.sent, own, payload->k});
    const json answer =
        ok_result(b.call("pair_raw", json{{"to", to}, {"mode", "body"}, {"body", body}}));
    EXPECT_EQ(answer["reply"],
              R"({"ok":true,"name":"Desk","addr":")" + invite_addr(invite) + R"(","error":null})");
    auto event = a.wait_event("paired-device", 10s);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["name"], c.stored == "Device" ? "Device" : c.sent);
    expect_only_device(a, id_of(b), c.stored);
  }
}

// The scanning side takes the answerer's reply as it comes: the name as sent, a blank name
// refused with the contact store's words and nothing stored; either way the reply was read, so
// the connection is closed as "paired".
TEST_F(PairingE2eTest, TheScanningSideStoresTheAnswerersNameAsSentAndClosesAsPaired) {
  auto& a = start_device("answerer");
  auto& b = start_device("scanner", {{"BRINDLECOVE_DEVICE_NAME", "Scanner"}});
  const std::string address = ok_result(a.call("my_address_code"))["code"];
  auto code = core::pairing::format_pairing_code({1, "Answerer", address, "00112233445566778899"});
  ASSERT_TRUE(code);
  struct Case {
    std::string name;
    std::optional<std::string> refusal;  // none: paired under `stored`
    std::string stored;
  };
  const std::vector<Case> cases = {
      {" \t ", "needs a name", ""},
      {" " + std::string(80, 'y') + " ", std::nullopt, std::string(80, 'y')},
      {"Desk\x1b[1m", std::nullopt, "Desk\x1b[1m"},
  };
  std::size_t exchanges = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string reply =
        core::pairing::write_pair_reply_json({true, c.name, address, std::nullopt});
    ok_result(a.call("pair_scripted_answer", json{{"reply", reply}}));
    const json scanned = b.call("pair_scan", json{{"payload", *code}});
    if (c.refusal) {
      EXPECT_EQ(error_text(scanned), *c.refusal);
      EXPECT_TRUE(devices_of(b).empty());
    } else {
      EXPECT_EQ(ok_result(scanned)["name"], c.name);
      expect_only_device(b, id_of(a), c.stored);
    }
    const json seen = ok_result(a.call("pair_scripted_seen", json{{"count", ++exchanges}}, 30s));
    ASSERT_EQ(seen.size(), exchanges);
    EXPECT_EQ(seen.back()["close"], "peer 0 paired");
    auto request = core::pairing::read_pair_request_json(seen.back()["request"].get<std::string>());
    ASSERT_TRUE(request) << request.error().full_text();
    EXPECT_EQ(request->name, "Scanner");
    EXPECT_EQ(request->nonce, "00112233445566778899");
  }
}

TEST_F(PairingE2eTest, ProfileSyncCountsAnsweringFailingAndUnpairedDevices) {
  auto& a = start_device("desk", {{"BRINDLECOVE_DEVICE_NAME", "Desk"}});
  auto& b = start_device("laptop", {{"BRINDLECOVE_DEVICE_NAME", "Laptop"}});
  auto& stranger = start_device("stranger", {{"BRINDLECOVE_DEVICE_NAME", "Stranger"}});
  EXPECT_EQ(ok_result(a.call("refresh_device_names")),
            (json{{"total", 0}, {"reachable", 0}, {"updated", 0}}));

  const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
  ok_result(b.call("pair_scan", json{{"payload", invite["payload"]}}));
  // A knows the stranger as a device, but the stranger does not know A: it does not answer.
  const std::string stranger_code = ok_result(stranger.call("my_address_code"))["code"];
  ok_result(stranger.call("router_start"));
  ok_result(a.call("contact_upsert",
                   json{{"name", "Stranger?"}, {"reference", stranger_code}, {"kind", "device"}}));
  // And a device that is off: a stored reference to a closed loopback port.
  auto& gone = start_device("gone");
  const std::string gone_code = ok_result(gone.call("my_address_code"))["code"];
  gone.stop();
  ok_result(a.call("contact_upsert",
                   json{{"name", "Gone"}, {"reference", gone_code}, {"kind", "device"}}));
  ok_result(b.call("set_device_name", json{{"name", "Laptop Pro"}}));

  const json counts = ok_result(a.call("refresh_device_names", json::object(), 60s));
  EXPECT_EQ(counts, (json{{"total", 3}, {"reachable", 1}, {"updated", 1}}));
  bool renamed = false;
  for (const auto& device : devices_of(a)) {
    if (device["name"] == "Laptop Pro") renamed = true;
    EXPECT_NE(device["name"], "Stranger");
  }
  EXPECT_TRUE(renamed);
}

}  // namespace
}  // namespace bc::tests::e2e

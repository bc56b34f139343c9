/*
 * Exercises peer-address text in both directions, then the helpers it leans on: relay URL
 * normalising, socket address text and note cleaning. The address-code tests build JSON by hand
 * and wrap it as a code without calling the writer under test, so its bytes are compared with an
 * independent expectation and malformed JSON can be fed to the reader. The remaining tests are
 * mostly tables of input and expected output, walked by one loop that prints the input or a label
 * on failure. No state is shared between tests apart from one constant key.
 */
#include "core/addressing/address_code.hpp"

#include <gtest/gtest.h>

#include "core/addressing/relay_url.hpp"
#include "core/addressing/socket_address.hpp"
#include "core/engine/base64.hpp"

namespace bc::core::addressing {
namespace {

// Sixty-four lower-case hex digits that must parse as a device id, because the tests dereference
// `parse_device_id(kKey)` without checking it. The reading test also compares `to_hex()` with this
// text, so it has to stay lower case.
constexpr std::string_view kKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Takes any text, valid JSON or not, which is how the refusal cases get broken content behind a
// correct prefix and correct base64.
std::string code_of(std::string_view json) {
  return "qzaddr" + engine::base64_encode(json, engine::Base64Variant::url_safe_unpadded);
}

// `addrs` is pasted in raw, so it must carry its own brackets: "[]" gives an address with no
// transports. The id comes first and no spaces are added, matching the writer's compact form byte
// for byte.
std::string json_with(std::string_view addrs) {
  return "{\"id\":\"" + std::string(kKey) + "\",\"addrs\":" + std::string(addrs) + "}";
}

TEST(AddressCode, EmptyAddressWritesIdFirstAndReadsBack) {
  PeerAddress address{*parse_device_id(kKey), {}};
  const std::string code = format_address_code(address);
  // Comparing whole codes pins member order and spacing as well as content, since a single extra
  // space in the JSON would change the base64.
  EXPECT_EQ(code, code_of(json_with("[]")));
  auto back = parse_peer_address(code);
  ASSERT_TRUE(back.has_value()) << back.error().full_text();
  EXPECT_EQ(*back, address);
}

TEST(AddressCode, WritesKindsInOrderAndRoundTrips) {
  // Six entries, deliberately out of order and partly not in normal form: an IPv6 address with its
  // zeros written out, and a relay URL in mixed case without its final slash. Normalising has to
  // happen before insertion into the set, otherwise the two relay spellings would count as
  // different and six entries would remain.
  const std::string input = json_with(
      "[{\"Ip\":\"[2001:db8:0:0:0:0:0:1]:7\"},{\"Custom\":{\"id\":9,\"data\":{\"Heap\":[1,2]}}},"
      "{\"Ip\":\"10.0.0.1:4433\"},{\"Relay\":\"HTTPS://Relay.Example\"},"
      "{\"Relay\":\"https://relay.example/\"},"
      "{\"Custom\":{\"id\":9,\"data\":{\"Inline\":{\"size\":1,\"data\":[5,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}}}]");
  auto address = parse_peer_address(code_of(input));
  ASSERT_TRUE(address.has_value()) << address.error().full_text();
  EXPECT_EQ(address->addrs.size(), 5u);  // the relay written twice collapses
  // Kind decides first, so the relay leads, then IPv4 before IPv6. Both custom entries have id 9,
  // so their used bytes decide: heap [1,2] comes before inline [5] because 1 < 5. The rule that
  // puts inline before heap applies only to equal bytes and is not reached here. The 29 zeros
  // after the 5 are unused padding but are still written.
  const std::string expected = json_with(
      "[{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"10.0.0.1:4433\"},"
      "{\"Ip\":\"[2001:db8::1]:7\"},{\"Custom\":{\"id\":9,\"data\":{\"Heap\":[1,2]}}},"
      "{\"Custom\":{\"id\":9,\"data\":{\"Inline\":{\"size\":1,\"data\":[5,0,0,0,0,0,0,0,0,0,0,0,0,"
      "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}}}]");
  EXPECT_EQ(write_peer_address_json(*address), expected);
  auto again = parse_peer_address(format_address_code(*address));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *address);
}

// The relay URLs the endpoint writes ("relay://<ip>:<port>/<relay key>") travel in address codes.
TEST(AddressCode, ARelayUrlOfThisSystemRoundTrips) {
  // Both URLs are already in normal form. They are inserted below without passing through the
  // normaliser, while the reader does normalise, so any change it made to them, such as to the
  // host or port, would break the equality check.
  const std::string v4 = "relay://127.0.0.1:4433/" + std::string(kKey);
  const std::string v6 = "relay://[::1]:4433/" + std::string(kKey);
  PeerAddress address{*parse_device_id(kKey), {}};
  address.addrs.insert(RelayAddress{v4});
  address.addrs.insert(RelayAddress{v6});
  const std::string code = format_address_code(address);
  auto back = parse_peer_address(code);
  ASSERT_TRUE(back.has_value()) << back.error().full_text();
  EXPECT_EQ(*back, address);
  // Writing the address that was read must give the same code again, so a code can be passed on
  // repeatedly without changing.
  EXPECT_EQ(format_address_code(*back), code);
}

TEST(AddressCode, ReadsTheFormsTheReaderAllows) {
  const std::string plain = code_of(json_with("[]"));
  // Every text here stands for the same id with no addresses, which lets one loop check them all.
  // The bare hex id fits too, since a device id alone yields an empty address set. The repeated
  // key "x" is accepted because it is an unknown member; only "id" and "addrs" may not repeat.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bare code", plain},
      {"white space around", " \n\t" + plain + " \r\n"},
      {"addrs before id", code_of("{\"addrs\":[],\"id\":\"" + std::string(kKey) + "\"}")},
      {"extra member",
       code_of("{\"x\":{\"y\":[1,{}]},\"id\":\"" + std::string(kKey) + "\",\"addrs\":[]}")},
      {"extra member with a key given twice inside, and given twice itself",
       code_of("{\"x\":{\"y\":1,\"y\":2},\"id\":\"" + std::string(kKey) +
               "\",\"x\":[],\"addrs\":[]}")},
      {"array form", code_of("[\"" + std::string(kKey) + "\",[]]")},
      {"white space inside",
       code_of(" { \"id\" : \"" + std::string(kKey) + "\" , \"addrs\" : [ ] } \n")},
      {"base32 id inside",
       code_of("{\"id\":\"25NJQAMCWEFLPVKL73J4SZAHHIhoc4xt3ktcgjnpaingr5yhkena\",\"addrs\":[]}")},
      {"bare hex id", std::string(kKey)},
  };
  for (const auto& [what, text] : cases) {
    auto address = parse_peer_address(text);
    ASSERT_TRUE(address.has_value()) << what << ": " << address.error().full_text();
    // `to_hex()` gives one spelling whichever form was read, so the mixed-case base32 id must come
    // out as the same 64 hex digits.
    EXPECT_EQ(address->id.to_hex(), kKey) << what;
    EXPECT_TRUE(address->addrs.empty()) << what;
  }
}

TEST(AddressCode, RefusesWhatIsNotAPeerAddress) {
  const std::string plain = code_of(json_with("[]"));
  const std::string key(kKey);
  // `what` is more than a label: the loop below looks at how it ends to decide whether to make an
  // extra check.
  struct Case {
    std::string what;
    std::string text;
    std::string_view message;
  };
  // The expected message shows which path was taken. Text that lacks the exact prefix, such as
  // "QZADDR...", is tried as a device id; anything after a correct prefix fails as a code. The
  // alphabet case replaces the character at index 10, past the six prefix characters, with '+',
  // which standard base64 has but the URL-safe form lacks; the length is unchanged. The bad id is
  // 63 digits plus "0x", 65 characters in all.
  const std::vector<Case> cases = {
      {"upper-case prefix", "QZADDR" + plain.substr(6), "not a device ID or address code"},
      {"upper-case hex", "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A",
       "not a device ID or address code"},
      {"padding", plain + "=", "bad address code"},
      {"character outside the alphabet", plain.substr(0, 10) + "+" + plain.substr(11),
       "bad address code"},
      {"no addrs", code_of("{\"id\":\"" + key + "\"}"), "bad address code"},
      {"no id", code_of("{\"addrs\":[]}"), "bad address code"},
      {"id twice", code_of("{\"id\":\"" + key + "\",\"id\":\"" + key + "\",\"addrs\":[]}"),
       "bad address code"},
      {"trailing text", code_of(json_with("[]") + "x"), "bad address code"},
      {"bad id", code_of("{\"id\":\"" + key.substr(0, 63) + "0x\",\"addrs\":[]}"),
       "bad address code"},
      {"kind as bare string", code_of(json_with("[\"Relay\"]")), "bad address code"},
      {"unknown kind", code_of(json_with("[{\"Tcp\":\"1.2.3.4:5\"}]")), "bad address code"},
      {"two kinds in one", code_of(json_with("[{\"Relay\":\"https://a/\",\"Ip\":\"1.2.3.4:5\"}]")),
       "bad address code"},
      {"one kind twice",
       code_of(json_with("[{\"Relay\":\"https://a/\",\"Relay\":\"https://a/\"}]")),
       "bad address code"},
      {"custom id twice",
       code_of(json_with("[{\"Custom\":{\"id\":1,\"id\":1,\"data\":{\"Heap\":[1]}}}]")),
       "bad address code"},
      {"bad url", code_of(json_with("[{\"Relay\":\"not a url\"}]")), "bad address code"},
      {"bad socket address", code_of(json_with("[{\"Ip\":\"1.2.3:5\"}]")), "bad address code"},
      {"inline too short",
       code_of(
           json_with("[{\"Custom\":{\"id\":1,\"data\":{\"Inline\":{\"size\":0,\"data\":[1]}}}}]")),
       "bad address code"},
      {"heap byte too large",
       code_of(json_with("[{\"Custom\":{\"id\":1,\"data\":{\"Heap\":[256]}}}]")),
       "bad address code"},
      {"array of three", code_of("[\"" + key + "\",[],1]"), "bad address code"},
      {"empty", "", "not a device ID or address code"},
  };
  for (const auto& c : cases) {
    auto address = parse_peer_address(c.text);
    // This has to be an ASSERT: the following lines call `error()`, which may only be used when
    // there is no value.
    ASSERT_FALSE(address.has_value()) << c.what;
    EXPECT_EQ(address.error().message(), c.message) << c.what;
    EXPECT_FALSE(address.error().causes().empty()) << c.what;  // the reading error rides along
    // Cases whose label ends in "twice" must fail because of the repeated key and not for some
    // other reason. Renaming such a label drops this check without any test failing.
    if (c.what.ends_with("twice")) {
      EXPECT_NE(address.error().full_text().find("duplicate key"), std::string::npos)
          << c.what << ": " << address.error().full_text();
    }
  }
}

TEST(RelayUrl, SerialisesAsTheUrlStandard) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"https://h", "https://h/"},
      {"HTTPS://Relay.EXAMPLE.org", "https://relay.example.org/"},
      {"https://h:443/", "https://h/"},
      {"http://h:80", "http://h/"},
      {"https://h:80", "https://h:80/"},
      {"https://h:/x", "https://h/x"},
      {"  https://h/a\t/b\n ", "https://h/a/b"},
      {"https:h", "https://h/"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/%2e%2E/b", "https://h/b"},
      {"https://h/a/..", "https://h/"},
      {"https://h/a/.", "https://h/a/"},
      {"https://h/a b?c d#e f", "https://h/a%20b?c%20d#e%20f"},
      {"https://h/?q='x'", "https://h/?q=%27x%27"},
      {"https://user:p@ss@h/", "https://user:p%40ss@h/"},
      {"https://@h/", "https://h/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://127.0.0.1./", "https://127.0.0.1/"},
      {"https://[2001:DB8:0:0:1:0:0:1]:8443/", "https://[2001:db8::1:0:0:1]:8443/"},
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"https://%52elay.example/", "https://relay.example/"},
      {"wss://h:443/x?", "wss://h/x?"},
      {"https://h/#", "https://h/#"},
      // The relay URLs this system writes, and other URLs of schemes without special rules:
      // the host is kept as written (case included), the port is kept, '\\' is no separator.
      {"relay://127.0.0.1:4433/"
       "9d8f0b2c4e6a81357900aabbccddeeff00112233445566778899aabbccddeeff",
       "relay://127.0.0.1:4433/"
       "9d8f0b2c4e6a81357900aabbccddeeff00112233445566778899aabbccddeeff"},
      {"relay://[0:0:0:0:0:0:0:1]:4433/k", "relay://[::1]:4433/k"},
      {"RELAY://Relay.Example:0080/a/./b/../c", "relay://Relay.Example:80/a/c"},
      {"relay://h", "relay://h"},
      {"relay://h:4433", "relay://h:4433"},
      {"relay://h/", "relay://h/"},
      {"relay://h/a\\b?q='x'#f", "relay://h/a\\b?q='x'#f"},
      {"relay://r\xc3\xa9lay/a b", "relay://r%C3%A9lay/a%20b"},
      {"relay://u:p@h:1/", "relay://u:p@h:1/"},
  };
  for (const auto& [input, expected] : cases) {
    auto url = normalize_relay_url(input);
    ASSERT_TRUE(url.has_value()) << input << ": " << url.error().full_text();
    EXPECT_EQ(*url, expected) << input;
  }
  // Several entries sit just past a limit: 0x100000000 is 2^32, one more than an IPv4 address can
  // hold, and 1.2.3.4.5 has one part too many. A non-ASCII host is refused under https although
  // the relay scheme above percent-encodes it. "relay:h" and "relay:/h/x" lack the "//" that
  // introduces a host.
  for (std::string_view bad : {"",
                               "relay.example",
                               "//h/",
                               "https://",
                               "https:///",
                               "https://h:99999/",
                               "https://h:8x/",
                               "https://a b/",
                               "https://h%20x/",
                               "https://[::1/",
                               "https://[1::2::3]/",
                               "https://1.2.3.4.5/",
                               "https://256.1.1.1/",
                               "https://0x100000000/",
                               "mailto:a@b",
                               "file:///tmp",
                               "https://r\xc3\xa9lay/",
                               "relay:h",
                               "relay:/h/x",
                               "relay://h:99999/",
                               "relay://h:4x/",
                               "relay://a b/",
                               "relay://[::1/",
                               "relay://h\\x/",
                               "relay://h^/",
                               "relay://u@:1/"}) {
    auto url = normalize_relay_url(bad);
    EXPECT_FALSE(url.has_value()) << bad;
    // EXPECT lets the loop go on after a failure, so `error()` needs this guard for an input that
    // was wrongly accepted.
    if (!url) {
      EXPECT_EQ(url.error().message(), "invalid relay URL") << bad;
    }
  }
}

TEST(SocketAddress, ReadsAndWritesRfc5952Text) {
  // IPv4-mapped addresses are written with a dotted tail however they were read: c000:201 is the
  // bytes 192, 0, 2, 1. Scope id 0 means no scope and is left out, while %3 is kept.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"192.0.2.1:4433", "192.0.2.1:4433"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[2001:DB8::1]:1", "[2001:db8::1]:1"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
      {"[2001:0:0:1:0:0:0:1]:1", "[2001:0:0:1::1]:1"},           // the longer run wins
      {"[2001:db8:0:0:1:1:0:0]:1", "[2001:db8::1:1:0:0]:1"},     // the first of equal runs
      {"[::]:9", "[::]:9"},
      {"[::1]:9", "[::1]:9"},
      {"[::ffff:192.0.2.1]:9", "[::ffff:192.0.2.1]:9"},
      {"[::ffff:c000:201]:9", "[::ffff:192.0.2.1]:9"},
      {"[fe80::1%3]:9", "[fe80::1%3]:9"},
      {"[fe80::1%0]:9", "[fe80::1]:9"},
      {"[1:2:3:4:5:6:7:8]:65535", "[1:2:3:4:5:6:7:8]:65535"},
  };
  for (const auto& [input, expected] : cases) {
    auto address = parse_socket_address(input);
    ASSERT_TRUE(address.has_value()) << input;
    EXPECT_EQ(format_socket_address(*address), expected) << input;
  }
  // Covers a missing port, too few parts, a leading zero, values one past the range (256 and
  // 65536), IPv6 without brackets, a scope id that is not a number, and a host name, which is not
  // looked up.
  for (std::string_view bad :
       {"", "1.2.3.4", "1.2.3:5", "01.2.3.4:5", "1.2.3.256:5", "1.2.3.4:65536", "1.2.3.4:-1",
        "::1:5", "[::1]", "[::1]5", "[::1%x]:5", "[g::1]:5", "h:5"}) {
    EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
  }
  // Chosen so that family must decide: by first byte (9 against 0) or by port (9 against 1) the
  // IPv4 address would sort last.
  auto v4 = *parse_socket_address("9.9.9.9:9");
  auto v6 = *parse_socket_address("[::1]:1");
  EXPECT_LT(v4, v6);
  EXPECT_LT(*parse_socket_address("1.2.3.4:9"), *parse_socket_address("1.2.3.5:1"));
}

TEST(CleanNote, KeepsLineFeedsAndPrintableText) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string accented = "\xc3\xa9";  // é, two bytes, one character
  // Dropped characters do not count towards the limit of 500, but spaces that are trimmed later
  // do. With two leading spaces and 600 letters, the 500 kept are 2 spaces and 498 letters, and
  // trimming leaves 498. A note reduced to spaces alone gives none, not an empty string.
  std::vector<Case> cases = {
      {"a\tb\r\nc", "ab\nc"},
      {"  \t\x01 \x7f ", std::nullopt},
      {"", std::nullopt},
      {"\xc2\x85x\xc2\x9f", "x"},  // C1 controls dropped
      {"\n\nhello\n", "hello"},
      {std::string(600, 'x'), std::string(500, 'x')},
      {"  " + std::string(600, 'y'), std::string(498, 'y')},  // leading spaces count, then trimmed
  };
  // Shows that the limit counts characters, not bytes: 501 two-byte characters are 1002 bytes, and
  // the expected 500 are 1000 bytes. A byte limit of 500 would have kept only 250.
  std::string many;
  for (int i = 0; i < 501; ++i) many += accented;
  std::string first500;
  for (int i = 0; i < 500; ++i) first500 += accented;
  cases.push_back({many, first500});
  for (const auto& c : cases) {
    EXPECT_EQ(clean_note(c.input), c.expected) << c.input.substr(0, 20);
  }
}

}  // namespace
}  // namespace bc::core::addressing

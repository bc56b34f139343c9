/*
 * Pins the byte layout of a blob ticket and the text around it, then what the reader refuses. The
 * bytes are a version, 32 id bytes, a relay flag with an optional URL, an address count with the
 * addresses, a format byte and 32 hash bytes; the text is "blob" plus their base32. The two layout
 * tests compare against output built by hand, which a plain round trip could not replace. The
 * refusal test makes its byte-level cases by altering a good ticket.
 */
#include "core/addressing/blob_ticket.hpp"

#include <gtest/gtest.h>

#include "core/engine/base32.hpp"
#include "p2p/identity.hpp"

namespace bc::core::addressing {

using engine::base32_encode;

namespace {

// The compressed Ed25519 base point: a valid device id known independently of libsodium.
addressing::DeviceId base_point_id() {
  // The y coordinate 4/5 in little-endian order: 0x58, then 31 bytes of 0x66. Bit 7 of the last
  // byte is clear, which selects the even x.
  std::array<std::uint8_t, 32> b;
  b.fill(0x66);
  b[0] = 0x58;
  return addressing::DeviceId(b);
}

// Every byte differs, so a hash that is shifted, reversed or cut inside a ticket no longer
// compares equal.
blobs::BlobHash counting_hash() {
  blobs::BlobHash h;
  for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  return h;
}

asio::ip::udp::endpoint udp(std::string_view ip, std::uint16_t port) {
  return {asio::ip::make_address(std::string(ip)), port};
}

TEST(BlobTicketTest, ShortestTicketIsByteExact) {
  BlobTicket t;
  t.device_id = base_point_id();
  t.format = blobs::BlobFormat::hash_seq;
  t.hash = counting_hash();
  const std::string text = write_blob_ticket(t);
  // Written by hand from the layout: version, id, no relay, no address, format 1, hash.
  EXPECT_EQ(text,
            "blob"
            "abmgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmaaaaeaacaqdaqcqmbyibefawdanbyhrae"
            "iscmkbkfqxdamrugy4dupb6");
  // 1 version + 32 id + 1 relay flag + 1 address count + 1 format + 32 hash = 68 bytes. These 544
  // bits need 109 base32 characters at 5 bits each, without padding.
  EXPECT_EQ(blob_ticket_bytes(t).size(), 68u);
  EXPECT_EQ(text.size() - 4, 109u);
  auto back = read_blob_ticket(text);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, t);
}

TEST(BlobTicketTest, ShortestTicketFromAnAddressWithNothingToReach) {
  const auto key = p2p::SecretKey::generate();
  p2p::PeerAddress address{key.public_key(), std::nullopt, {}};
  const auto text =
      write_blob_ticket(blob_ticket_from_address(address, counting_hash(), blobs::BlobFormat::raw));
  // A missing relay and an empty address list still take one byte each, so the size matches the
  // shortest ticket.
  EXPECT_EQ(text.size(), 4u + 109u);
  EXPECT_EQ(text.substr(0, 4), "blob");
  for (char c : text.substr(4)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << c;
}

// Relay, addresses out of order with a duplicate, and ports of one, two and three LEB128 bytes.
TEST(BlobTicketTest, FullTicketLayoutAndRoundTripFromAnAddress) {
  const auto key = p2p::SecretKey::generate();
  p2p::PeerAddress address{
      key.public_key(),
      std::string("https://relay.example/"),
      {udp("::1", 20000), udp("127.0.0.1", 200), udp("127.0.0.1", 5), udp("127.0.0.1", 200)}};
  const auto ticket = blob_ticket_from_address(address, counting_hash(), blobs::BlobFormat::raw);

  std::vector<std::uint8_t> expected{0};
  const auto public_key = key.public_key();
  const auto& id = public_key.bytes();
  expected.insert(expected.end(), id.begin(), id.end());
  expected.push_back(1);
  expected.push_back(22);
  for (char c : std::string_view("https://relay.example/"))
    expected.push_back(static_cast<std::uint8_t>(c));
  // Four addresses went in and three remain: the duplicate is dropped, IPv4 comes before IPv6, and
  // port 5 comes before port 200 on the same IP.
  expected.push_back(3);
  expected.insert(expected.end(), {0, 127, 0, 0, 1, 5});
  // Port 200 is 1 * 128 + 72. The low seven bits go first with the continuation bit set, 0x48 |
  // 0x80 = 0xc8, then 0x01.
  expected.insert(expected.end(), {0, 127, 0, 0, 1, 0xc8, 0x01});
  // Port 20000 splits into the seven-bit groups 0x20, 0x1c and 1, low group first; the first two
  // carry the continuation bit and become 0xa0 and 0x9c.
  expected.insert(expected.end(),
                  {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xa0, 0x9c, 0x01});
  expected.push_back(0);
  for (int i = 0; i < 32; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(blob_ticket_bytes(ticket), expected);

  const auto text = write_blob_ticket(ticket);
  EXPECT_EQ(text, "blob" + base32_encode(expected));
  auto back = read_blob_ticket(text);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, ticket);
  EXPECT_EQ(back->device_id.bytes(), key.public_key().bytes());
  EXPECT_EQ(back->relay_url, "https://relay.example/");
  EXPECT_EQ(back->direct_addresses.size(), 3u);
  EXPECT_EQ(back->format, blobs::BlobFormat::raw);
}

// The endpoint names its home relay as "relay://<ip>:<port>/<relay key>"; every ticket it writes
// with a relay configured carries that URL, and a receiver must read it back as it was written.
TEST(BlobTicketTest, ARelayUrlOfThisSystemRoundTrips) {
  const auto relay_key = p2p::SecretKey::generate().public_key();
  // The second URL has colons inside its bracketed host and the highest possible port.
  for (const std::string& url : {"relay://127.0.0.1:4433/" + relay_key.to_hex(),
                                 "relay://[::1]:65535/" + relay_key.to_hex()}) {
    const auto key = p2p::SecretKey::generate();
    p2p::PeerAddress address{key.public_key(), url, {udp("127.0.0.1", 4000)}};
    const auto ticket =
        blob_ticket_from_address(address, counting_hash(), blobs::BlobFormat::hash_seq);
    auto back = read_blob_ticket(write_blob_ticket(ticket));
    ASSERT_TRUE(back) << url << ": " << back.error().full_text();
    EXPECT_EQ(*back, ticket);
    EXPECT_EQ(back->relay_url, url);
  }
}

TEST(BlobTicketTest, CaseOfTheBodyDoesNotMatterButThePrefixMustBeLowerCase) {
  BlobTicket t;
  t.device_id = base_point_id();
  t.hash = counting_hash();
  const std::string text = write_blob_ticket(t);
  std::string upper_body = text;
  // Starting at 4 leaves the prefix alone, so only the base32 body changes case.
  for (std::size_t i = 4; i < upper_body.size(); ++i)
    upper_body[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_body[i])));
  auto back = read_blob_ticket(upper_body);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, t);

  for (std::string prefix : {"BLOB", "Blob", "blOb"}) {
    auto r = read_blob_ticket(prefix + text.substr(4));
    ASSERT_FALSE(r) << prefix;
    EXPECT_EQ(r.error().message(), "expected prefix \"blob\"");
  }
}

TEST(BlobTicketTest, RefusesMalformedTickets) {
  BlobTicket t;
  t.device_id = base_point_id();
  t.hash = counting_hash();
  // Offsets in this ticket: version 0, id 1 to 32, relay flag 33, address count 34, format 35,
  // hash 36 to 67. The cuts and patches below rely on them, which holds only while the ticket has
  // neither relay nor address.
  const auto good = blob_ticket_bytes(t);
  auto text_of = [](std::vector<std::uint8_t> bytes) { return "blob" + base32_encode(bytes); };
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = good;
    b[at] = value;
    return text_of(b);
  };
  std::array<std::uint8_t, 32> not_a_point;
  not_a_point.fill(0xff);
  // With all bits set, y is 2^255 - 1, which is above the field prime. The layout stays intact, so
  // this case reaches the key check and gets its own message.
  auto bad_id = good;
  std::copy(not_a_point.begin(), not_a_point.end(), bad_id.begin() + 1);
  const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  auto trailing = good;
  trailing.push_back(0);
  // Relay present with a URL that does not parse.
  std::vector<std::uint8_t> bad_url(good.begin(), good.begin() + 33);
  bad_url.insert(bad_url.end(), {1, 3, 'a', 'b', 'c', 0, 0});
  bad_url.insert(bad_url.end(), good.end() - 32, good.end());
  // One address with a family byte of 2.
  std::vector<std::uint8_t> bad_family(good.begin(), good.begin() + 34);
  bad_family.insert(bad_family.end(), {1, 2, 127, 0, 0, 1, 1, 0});
  bad_family.insert(bad_family.end(), good.end() - 32, good.end());

  // Two addresses, not in ascending order, and one address twice: the writer never makes either.
  const auto with_addresses = [&](std::vector<std::vector<std::uint8_t>> addresses) {
    std::vector<std::uint8_t> b(good.begin(), good.begin() + 34);
    b.push_back(static_cast<std::uint8_t>(addresses.size()));
    for (const auto& a : addresses) b.insert(b.end(), a.begin(), a.end());
    b.insert(b.end(), good.end() - 33, good.end());
    return text_of(b);
  };
  const std::vector<std::uint8_t> v4_port5{0, 127, 0, 0, 1, 5}, v4_port6{0, 127, 0, 0, 1, 6},
      v4_higher{0, 127, 0, 0, 2, 5}, v6{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5};
  // The same helper with addresses in ascending order must be accepted; otherwise the refusals
  // below could come from a badly built ticket instead of the order.
  ASSERT_TRUE(read_blob_ticket(with_addresses({v4_port5, v4_port6, v4_higher, v6})));

  // The text cases stop at different stages: '1' is outside the base32 alphabet, a lone "a" holds
  // 5 bits and so no whole byte, and a bare "blob" decodes to zero bytes, which then fail as a
  // ticket.
  const std::pair<std::string, std::string_view> cases[] = {
      {with_addresses({v4_port6, v4_port5}), "invalid ticket bytes"},
      {with_addresses({v4_higher, v4_port5}), "invalid ticket bytes"},
      {with_addresses({v6, v4_port5}), "invalid ticket bytes"},
      {with_addresses({v4_port5, v4_port5}), "invalid ticket bytes"},
      {with_addresses({v4_port5, v6, v6}), "invalid ticket bytes"},
      {"", "expected prefix \"blob\""},
      {"blo", "expected prefix \"blob\""},
      {"ticket", "expected prefix \"blob\""},
      {"blob" + std::string("abc1"), "invalid base32"},
      {"blob" + std::string("a"), "invalid base32"},
      {"blob", "invalid ticket bytes"},
      {with(0, 1), "invalid ticket bytes"},
      {with(33, 2), "invalid ticket bytes"},
      {with(35, 2), "invalid ticket bytes"},
      {text_of(truncated), "invalid ticket bytes"},
      {text_of(trailing), "invalid ticket bytes"},
      {text_of(bad_url), "invalid ticket bytes"},
      {text_of(bad_family), "invalid ticket bytes"},
      {text_of(bad_id), "ticket verification failed"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read_blob_ticket(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text << ": " << r.error().full_text();
  }
}

}  // namespace
}  // namespace bc::core::addressing

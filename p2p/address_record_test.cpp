/*
 * Tests signing and checking of address records together, with fresh keys and a fixed time. Each
 * test signs an address, varies the claimed id, the bytes, the expected id, the issue time or the
 * number of addresses, and looks at what verify_address_record makes of it. The current time is
 * passed in as kNow, so results do not depend on when the tests run.
 */
#include "p2p/address_record.hpp"

#include <gtest/gtest.h>

#include "p2p/relay_protocol.hpp"

namespace bc::p2p {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

PeerAddress sample(const SecretKey& key) {
  PeerAddress a;
  a.id = key.public_key();
  // Static so that repeated calls give the same relay URL: the round trip test calls sample twice
  // and compares the results.
  static const auto relay_key = SecretKey::generate().public_key();
  a.relay_url = "relay://127.0.0.1:4433/" + relay_key.to_hex();
  // One address of each family, so both encodings are written and read.
  a.direct_addresses = {{asio::ip::make_address("127.0.0.1"), 5000},
                        {asio::ip::make_address("::1"), 5001}};
  return a;
}

TEST(AddressRecord, SignedRecordsVerifyAndRoundTrip) {
  auto key = SecretKey::generate();
  auto rec = sign_address_record(key, sample(key), kNow);
  auto got = verify_address_record(rec, key.public_key(), kNow);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->address, sample(key));
  EXPECT_EQ(got->issued, kNow);

  PeerAddress bare;
  bare.id = key.public_key();
  auto minimal = verify_address_record(sign_address_record(key, bare, kNow), key.public_key(), kNow);
  ASSERT_TRUE(minimal) << minimal.error().message;
  // A URL length of 0 must come back as no relay, not as an empty one.
  EXPECT_FALSE(minimal->address.relay_url);
  EXPECT_TRUE(minimal->address.direct_addresses.empty());
}

TEST(AddressRecord, TheSigningKeyNamesTheRecordWhateverTheAddressSays) {
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  auto claimed = sample(key);
  claimed.id = other.public_key();
  auto rec = sign_address_record(key, claimed, kNow);
  EXPECT_TRUE(verify_address_record(rec, key.public_key(), kNow));
  // The record is properly signed but carries the id of key, so asking for the other id must fail.
  EXPECT_FALSE(verify_address_record(rec, other.public_key(), kNow));
}

TEST(AddressRecord, RefusesEveryAlteration) {
  auto key = SecretKey::generate();
  auto rec = sign_address_record(key, sample(key), kNow);
  // Any single flipped bit, in the body or the signature, breaks the record.
  for (std::size_t i = 0; i < rec.size(); ++i) {
    auto bent = rec;
    // Flips bit 4 of one byte at a time, on a fresh copy each round.
    bent[i] ^= 0x10;
    EXPECT_FALSE(verify_address_record(bent, key.public_key(), kNow)) << "byte " << i;
  }
  // Lengths 0 and 10 are shorter than a signature and fail the size check. One byte less than the
  // full record passes that check, but the split between body and signature moves, so the
  // signature no longer matches.
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, rec.size() - 1}) {
    EXPECT_FALSE(verify_address_record(std::span(rec).first(n), key.public_key(), kNow)) << n;
  }
  auto longer = rec;
  // Here too the split moves by one byte, so the signature check refuses the record before
  // trailing bytes are looked for.
  longer.push_back(0);
  EXPECT_FALSE(verify_address_record(longer, key.public_key(), kNow));
}

TEST(AddressRecord, ARecordOfAnotherIdIsRefusedEvenWhenWellSigned) {
  auto key = SecretKey::generate();
  auto asked = SecretKey::generate().public_key();
  auto got = verify_address_record(sign_address_record(key, sample(key), kNow), asked, kNow);
  ASSERT_FALSE(got);
  // Checks the message as well, so that a refusal for some other reason does not pass the test.
  EXPECT_NE(got.error().message.find("not of " + asked.to_hex()), std::string::npos) << got.error().message;
}

TEST(AddressRecord, FreshnessWindow) {
  auto key = SecretKey::generate();
  const std::int64_t life = kAddressRecordLifetime.count(), skew = kAddressRecordClockSkew.count();
  // Each edge is tried on both sides: with a lifetime of 3600 s, an age of 3600 passes and 3601
  // fails; with a skew of 300 s, 300 ahead passes and 301 fails.
  struct Case {
    std::int64_t issued;
    bool ok;
  } cases[] = {
      {kNow, true},
      {kNow - life, true},
      {kNow - life - 1, false},
      {kNow + skew, true},
      {kNow + skew + 1, false},
      {0, false},
  };
  for (const auto& c : cases) {
    auto rec = sign_address_record(key, sample(key), c.issued);
    EXPECT_EQ(static_cast<bool>(verify_address_record(rec, key.public_key(), kNow)), c.ok)
        << "issued " << c.issued - kNow << " s from now";
  }
}

TEST(AddressRecord, AddressListIsBounded) {
  auto key = SecretKey::generate();
  auto a = sample(key);
  a.direct_addresses.clear();
  // Ports start at 1 because the verifier refuses port 0. Of the 40 addresses the signer keeps the
  // first 16, and the shortened record must still verify.
  for (unsigned short p = 1; p <= 40; ++p) a.direct_addresses.emplace_back(asio::ip::make_address("10.0.0.1"), p);
  auto got = verify_address_record(sign_address_record(key, a, kNow), key.public_key(), kNow);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->address.direct_addresses.size(), kAddressRecordMaxAddresses);
}

}  // namespace
}  // namespace bc::p2p

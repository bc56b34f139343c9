// Test support for the tests of building and sharing: a data directory of its own whose engine
// endpoint binds to loopback only, a folder for the files a test sends, and a second device (an
// endpoint and a store of its own) that fetches a started send by its ticket alone. Header-only;
// included by *_test.cpp files alone.
//
// The engine's endpoint, store and router are process-wide and filled once; ctest runs every test
// in a process of its own, so each test gets them fresh in its own data directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blobs/fetch.hpp"
#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "blobs/store.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/test_support.hpp"
#include "core/history/testing.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/outgoing_transfer.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "core/transfer/router.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::transfer::testing {

using history::testing::raw_db;
using history::testing::sql_int;
using history::testing::sql_text;

// Another device on loopback: its own key, endpoint and store.
class Receiver {
 public:
  explicit Receiver(const std::filesystem::path& store_dir) {
    auto store = blobs::Store::open(store_dir);
    if (!store) throw std::runtime_error(store.error().message());
    store_ = *store;
    p2p::EndpointOptions options(p2p::SecretKey::generate());
    options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
    auto endpoint = p2p::Endpoint::bind(engine::Runtime::instance().io_context().get_executor(),
                                        std::move(options));
    if (!endpoint) throw std::runtime_error(endpoint.error().message);
    endpoint_.emplace(std::move(*endpoint));
  }
  ~Receiver() { engine::block_on(endpoint_->close()); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  blobs::Store& store() { return *store_; }

  // Fetches what the ticket names into this store; "" on success, else what failed.
  std::string fetch(const std::string& ticket_text) {
    auto ticket = addressing::read_blob_ticket(ticket_text);
    if (!ticket) return "ticket: " + ticket.error().full_text();
    ticket_ = *ticket;
    return engine::block_on([this]() -> asio::awaitable<std::string> {
      const p2p::PeerAddress address = transfer::peer_address_of(*ticket_);
      const std::string alpn(blobs::kTransferProtocolName);
      auto conn = co_await endpoint_->connect(address, alpn);
      if (!conn) co_return "connect: " + conn.error().message;
      auto blobs_conn = blobs::make_p2p_connection(*conn);
      auto fetched = co_await blobs::fetch(*store_, *blobs_conn, ticket_->hash, ticket_->format);
      conn->close(0, "done");
      co_return fetched ? std::string() : "fetch: " + fetched.error().message();
    }());
  }
  const addressing::BlobTicket& ticket() const { return *ticket_; }

  // The bytes of the collection entry `name` of the fetched collection; nullopt when absent.
  std::optional<std::string> entry_bytes(const std::string& name) {
    auto entries = store_->read_collection(ticket_->hash);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
      if (e.name != name) continue;
      auto bytes = store_->read_blob(e.hash);
      if (!bytes) return std::nullopt;
      return std::string(bytes->begin(), bytes->end());
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<blobs::Store> store_;
  std::optional<p2p::Endpoint> endpoint_;
  std::optional<addressing::BlobTicket> ticket_;
};

// A data directory of its own with the engine's real wiring, bound to loopback only.
class SendTest : public ::testing::Test {
 public:
  void SetUp() override {
    data_.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0");
    data_.env().unset("BRINDLECOVE_RELAYS");
    transfer::set_router_starter(transfer::engine_router_starter());
    transfer::set_blob_protocol_source(transfer::engine_blob_protocol_source());
  }

  // A file below the test's source folder with the given content; returns its path.
  std::filesystem::path file(const std::string& relative, const std::string& content) {
    const auto path = src_.path() / relative;
    engine::testing::write_file(path, content);
    return path;
  }
  std::filesystem::path dir(const std::string& relative) {
    const auto path = src_.path() / relative;
    std::filesystem::create_directories(path);
    return path;
  }
  const std::filesystem::path& src() const { return src_.path(); }

  std::shared_ptr<blobs::Store> store() {
    auto store = engine::block_on(transfer::get_blob_store());
    EXPECT_TRUE(store) << store.error().full_text();
    return store ? *store : nullptr;
  }
  // The collection the send's ticket names, read from this device's store.
  std::vector<blobs::CollectionEntry> collection(const transfer::OutgoingTransfer& t) {
    auto ticket = addressing::read_blob_ticket(t.ticket);
    EXPECT_TRUE(ticket);
    auto entries = store()->read_collection(ticket->hash);
    EXPECT_TRUE(entries) << entries.error().message();
    return entries ? *entries : std::vector<blobs::CollectionEntry>{};
  }
  std::vector<std::string> collection_names(const transfer::OutgoingTransfer& t) {
    std::vector<std::string> names;
    for (const auto& e : collection(t)) names.push_back(e.name);
    return names;
  }
  std::string blob_text(const blobs::BlobHash& hash) {
    auto bytes = store()->read_blob(hash);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  std::filesystem::path db() { return *engine::history_db_path(); }
  std::string transfer_text(std::int64_t id, const std::string& column) {
    auto conn = raw_db(db());
    return sql_text(conn, "SELECT " + column + " FROM transfers WHERE id = " + std::to_string(id));
  }
  // Rows of the transfers table; 0 when nothing ever created it.
  std::int64_t transfer_count() {
    auto conn = raw_db(db());
    if (sql_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'transfers'") == 0) return 0;
    return sql_int(conn, "SELECT COUNT(*) FROM transfers");
  }
  std::int64_t transfer_int(std::int64_t id, const std::string& column) {
    auto conn = raw_db(db());
    return sql_int(conn, "SELECT " + column + " FROM transfers WHERE id = " + std::to_string(id));
  }

  engine::testing::TempDataDir data_;
  engine::testing::TempDir src_;
  engine::testing::TempDir receiver_dir_;
};

}  // namespace bc::core::transfer::testing

// A send served over a real loopback QUIC endpoint and router: a receiver fetches by the ticket
// alone, and the completion reaches the waiting send.
#include <gtest/gtest.h>

#include "blobs/fetch.hpp"
#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "blobs/test_util.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/runtime.hpp"
#include "core/history/testing.hpp"
#include "core/transfer/outgoing_transfer.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "core/transfer/send_progress.hpp"
#include "p2p/router.hpp"

namespace bc::core::transfer {

using addressing::read_blob_ticket;
using engine::block_on;
using engine::history_db_path;
using engine::Result;
using engine::Runtime;

namespace {

// Port 0 lets the system pick a free port, so sender and receiver can both bind on 127.0.0.1. Each
// call also generates a new key, which makes the two endpoints different peers.
p2p::EndpointOptions loopback_options() {
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  return options;
}

TEST(OutgoingTransferOverQuic, AFetchByTicketCompletesTheSend) {
  engine::testing::TempDataDir data;
  // Two separate stores in one process: the receiver's starts without the content, so the
  // comparison at the end can only hold if the bytes came over the connection.
  auto sender_store = blobs::Store::open(data.root() / "sender");
  auto receiver_store = blobs::Store::open(data.root() / "receiver");
  ASSERT_TRUE(sender_store && receiver_store);
  const auto ex = Runtime::instance().io_context().get_executor();

  auto endpoint = p2p::Endpoint::bind(ex, loopback_options());
  ASSERT_TRUE(endpoint);
  auto router = std::make_shared<p2p::Router>(*endpoint);
  auto provider = std::make_shared<blobs::Provider>(*sender_store, spawn_provider_event_loop());
  router->accept(std::string(blobs::kTransferProtocolName), [provider](p2p::Connection c) {
    return blobs::serve_p2p_connection(provider, std::move(c));
  });
  router->start();
  // The starter's own copy of the shared pointer keeps the router alive until the starter is
  // replaced at the end. The address is read when asked for, after both bind and start.
  set_router_starter([router]() -> asio::awaitable<Result<ServingRouter>> {
    co_return ServingRouter{router, [router] { return router->endpoint().address(); }};
  });

  const auto content = blobs::test_bytes(1'500'000, 77);
  auto blob = (*sender_store)->import_bytes(content);
  ASSERT_TRUE(blob);
  auto tag = (*sender_store)->temp_tag(blob->hash, blobs::BlobFormat::raw);
  ASSERT_TRUE(tag);
  auto started = block_on(start_send(std::move(*tag), blob->hash, blobs::BlobFormat::raw, false,
                                     content.size(), 1, "big.bin", "/tmp/big.bin"));
  ASSERT_TRUE(started) << started.error().full_text();
  OutgoingTransfer send = std::move(*started);

  auto ticket = read_blob_ticket(send.ticket);
  ASSERT_TRUE(ticket) << ticket.error().full_text();
  auto receiver = p2p::Endpoint::bind(ex, loopback_options());
  ASSERT_TRUE(receiver);
  // The result is the error text, empty on success, so a failed fetch shows its cause in the
  // assertion. The closure captures by reference and is a temporary, which lives until the full
  // expression ends and so outlasts the coroutine that block_on runs.
  auto fetched = block_on([&]() -> asio::awaitable<std::string> {
    auto conn = co_await receiver->connect(transfer::peer_address_of(*ticket),
                                           std::string(blobs::kTransferProtocolName));
    if (!conn) co_return "connect: " + conn.error().message;
    auto blobs_conn = blobs::make_p2p_connection(*conn);
    auto r = co_await blobs::fetch(**receiver_store, *blobs_conn, ticket->hash, ticket->format);
    conn->close(0, "done");
    co_return r ? std::string() : r.error().message();
  }());
  EXPECT_EQ(fetched, "");

  // The fetch is already over here. The wait still sees its completion because the handle has been
  // subscribed since start_send, and the event stayed queued.
  auto completed = block_on(wait_for_transfer_event(send, std::chrono::seconds(30)));
  ASSERT_TRUE(completed) << completed.error().full_text();
  EXPECT_EQ(*completed, std::optional<std::uint64_t>(content.size()));
  // Must be read before the finish below, which removes the progress entry this dereferences.
  EXPECT_EQ(progress_get(send.history_id)->transferred, content.size());
  EXPECT_EQ((*receiver_store)->read_blob(blob->hash).value(), content);

  finish_outgoing_transfer(send);
  auto db = core::history::testing::raw_db(*history_db_path());
  EXPECT_EQ(core::history::testing::sql_text(
                db, "SELECT status FROM transfers WHERE id = " + std::to_string(send.history_id)),
            "done");
  EXPECT_FALSE(progress_get(send.history_id));
  block_on(receiver->close());
  block_on(endpoint->close());
  // The starter is process-wide, so it is emptied to keep this test's router from reaching later
  // tests.
  set_router_starter({});
}

}  // namespace
}  // namespace bc::core::transfer

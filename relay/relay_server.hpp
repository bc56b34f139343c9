// The relay server: accepts endpoints over TLS on TCP, makes each prove its Ed25519 key, and
// forwards the datagrams they address to other connected endpoints by id. The datagrams are
// QUIC packets encrypted end to end; the relay only reads the destination id in front of them.
//
// Each client gets a reader thread (handshake, proof of key, forwarding what it sends) and a
// writer thread (draining what others sent it). Limits per client: a send rate, paced by
// reading no faster than it allows (the excess waits in the client's own TCP buffers), and a
// cap on bytes queued towards it, beyond which datagrams for it are dropped as a congested UDP
// path would drop them. A client that has not finished the TLS handshake and the proof of key
// within the handshake timeout (one deadline from its connection on) is dropped, and so is an
// authenticated client that sends nothing for the idle timeout. A second connection with an
// already connected id replaces the first.
//
// Keys cost nothing to make, so proving one says nothing about who is behind it: connections
// are also counted per source (an IPv4 address, an IPv6 /56), and their rate limited. One source
// may be a whole household, an office or a carrier-grade NAT's pool address, so its share of
// connections is only held to max_per_address while the relay is under pressure (at least half
// of max_clients open); with every slot taken, a source holding fewer than the one that holds
// most still gets in, and that one loses its connection that has not proven a key, or else its
// idlest (see admit()).
//
// The relay is also the lookup service for address records (p2p/address_record.hpp): it keeps
// the latest fresh record each client published under its own proven id (checked: signature,
// id, freshness) and answers lookups by id from any authenticated client. The table is bounded:
// when full the record stored longest ago goes, and while it is at least half full one source
// holds at most records_per_address of them. Either way a record whose key is connected goes
// only when there is none without: a flood of one-shot keys, a neighbour's included, cannot push
// out the record of a device that is online.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p::detail {
class TlsIdentity;
}

namespace bc::relay {

struct RelayServerOptions {
  explicit RelayServerOptions(p2p::SecretKey k) : key(std::move(k)) {}

  p2p::SecretKey key;
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  // Bytes per second one client may send; 0 means no limit.
  std::uint64_t max_rate = 16ull << 20;
  // Bytes waiting to be written to one client before datagrams for it are dropped.
  std::size_t max_queued = 4 << 20;
  std::size_t max_clients = 1024;
  // Connections open at once from one source (an IPv4 address, an IPv6 /56) that may open more
  // while the relay is under pressure (at least half of max_clients open). Below that a source
  // opens as many as its rate allows.
  std::size_t max_per_address = 32;
  // New connections per second from one source once a burst of new_burst is spent; 0 means no
  // limit. Refused connections are closed before any TLS.
  double new_per_second = 2;
  std::size_t new_burst = 32;
  // Address records kept at once, and from one source while the table is at least half full.
  std::size_t max_records = 65536;
  std::size_t records_per_address = 64;
  // Time for the TLS handshake and the proof of key together, from the connection on.
  std::chrono::milliseconds handshake_timeout{10'000};
  // An authenticated client that sends nothing for this long is dropped. Endpoints republish
  // their address record every 10 minutes (RelayClient::kRepublish), so one of ours always sends
  // within that; the rest is margin for a slow or briefly stalled link.
  std::chrono::milliseconds idle_timeout{15 * 60 * 1000};
};

struct RelayStats {
  std::uint64_t forwarded = 0;       // datagrams handed to a connected destination
  std::uint64_t dropped = 0;         // no such destination, or its queue was full
  std::uint64_t refused = 0;         // clients that did not prove their key
  std::uint64_t authenticated = 0;   // clients that did
  std::uint64_t records_published = 0;
  std::uint64_t records_refused = 0;  // not the sender's own, badly signed or stale
  std::uint64_t lookups = 0;
  // Connections closed at once: the relay or their source address was full, or they came faster
  // than their address may open them.
  std::uint64_t turned_away = 0;
  std::uint64_t records_evicted = 0;  // to make room, the oldest first
  // Connections closed to let in one from a source holding fewer, the relay being full.
  std::uint64_t shed = 0;
};

// The source a connection from `address` is counted under: the IPv4 address itself, or the /56
// of an IPv6 one (a home is given a /56 or a /60, a phone a /64 of its carrier's; one /64 is far
// too little for whoever holds 256 of them). Bytes, not text; equal for one source.
std::string source_of(const asio::ip::address& address);

class RelayServer {
 public:
  static p2p::Result<std::unique_ptr<RelayServer>> start(RelayServerOptions options);
  ~RelayServer();

  asio::ip::tcp::endpoint local() const { return local_; }
  // "relay://<ip>:<port>/<key>" for endpoints to use.
  std::string url() const;
  RelayStats stats() const;
  // Closes the listening socket and every client, and waits for their threads. Idempotent.
  void stop();

 private:
  struct Client;
  explicit RelayServer(RelayServerOptions options);
  struct Source;
  void accept_loop();
  // Drops clients past their handshake deadline, and forgets sources with nothing left to count.
  void keep();
  // Takes a connection slot for c's source, or says no; under mutex_. A relay that is full makes
  // room by closing a connection of the source that holds most, if it holds at least two more
  // than c's source would.
  bool admit(Client& c);
  // Gives back c's slot, once (when it ends, or when it is shed); under mutex_.
  void release(Client& c);
  // Marks id's record, if any, as one whose key has (or has no) open connection; under mutex_.
  void set_held(const p2p::EndpointId& id, bool held);
  void serve(const std::shared_ptr<Client>& c);
  void forward(const p2p::EndpointId& from, std::span<const std::uint8_t> payload);
  void publish(const p2p::EndpointId& from, const std::string& source,
               std::span<const std::uint8_t> record);
  void answer_lookup(Client& asker, std::span<const std::uint8_t> payload);
  // Where the listening socket (and the probe port beside it) takes connections: its address, or
  // on every address the machine's own of its family.
  std::vector<asio::ip::udp::endpoint> listening() const;
  // The record naming where the relay listens, as last signed; good for an hour, signed again
  // after kOwnRecordRefresh. Both under mutex_.
  static constexpr std::chrono::seconds kOwnRecordRefresh{600};
  std::vector<std::uint8_t> own_record_;
  std::int64_t own_record_issued_ = 0;
  void reap();

  RelayServerOptions options_;
  std::unique_ptr<p2p::detail::TlsIdentity> identity_;
  int listen_fd_ = -1;
  asio::ip::tcp::endpoint local_;
  std::thread acceptor_;
  std::thread keeper_;
  std::condition_variable keeper_wake_;  // with mutex_
  std::atomic<bool> stopping_{false};

  struct StoredRecord {
    std::int64_t issued = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t stored = 0;  // when, in publish order
    std::string source;
    bool held = false;  // its key has an open connection
  };
  // Records by stored, oldest first, in two parts: those whose key has no open connection
  // (evicted first) and those whose key has.
  using RecordOrder = std::map<std::uint64_t, p2p::EndpointId>;
  struct RecordOrders {
    RecordOrder loose, held;
    std::size_t size() const { return loose.size() + held.size(); }
    bool empty() const { return loose.empty() && held.empty(); }
    RecordOrder& of(const StoredRecord& r) { return r.held ? held : loose; }
    // The record to evict first: the oldest without a connection, else the oldest.
    const p2p::EndpointId& first() const {
      return loose.empty() ? held.begin()->second : loose.begin()->second;
    }
  };
  // What one source holds: open connections, the token bucket of new ones, records.
  struct Source {
    std::size_t connections = 0;
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled;
    RecordOrders records;
  };
  void drop_record(std::unordered_map<p2p::EndpointId, StoredRecord>::iterator it);

  mutable std::mutex mutex_;  // guards clients_, by_id_, records_, sources_, open_ and stats_
  std::vector<std::shared_ptr<Client>> clients_;
  std::unordered_map<p2p::EndpointId, std::shared_ptr<Client>> by_id_;
  std::unordered_map<p2p::EndpointId, StoredRecord> records_;
  RecordOrders record_order_;
  std::uint64_t next_stored_ = 0;
  std::unordered_map<std::string, Source> sources_;
  std::size_t open_ = 0;  // connections holding a slot: admitted, neither ended nor shed
  std::atomic<std::uint64_t> forwarded_{0}, dropped_{0};  // stats_ holds the rest
  RelayStats stats_;
};

}  // namespace bc::relay

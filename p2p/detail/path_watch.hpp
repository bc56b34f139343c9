// The direct path's watch (path_watch.cpp): how a connection running on a direct path finds
// that the path died, or that this machine's network changed under it, and goes back to the
// relay to punch again (hole_punch.hpp tells how a direct path is found).
//
// A direct path is watched (watch_direct_path): when data is outstanding and nothing has been
// acknowledged for a few PTOs (EndpointOptions::dead_path_after at least), or nothing at all
// heard, the path is taken for dead (a NAT that moved its mapping, a path that narrowed silently,
// a peer that moved to another network). The client moves the connection back to the relay path it
// came up on (that path still exists); the server, which cannot move it, tells the client so with a
// punch through the relay. Both then punch a new round, from the reflexive addresses learned again;
// a path the client still heard its peer on when told (it narrowed) is left out of new rounds
// for kShunDeadPath. Relay connections whose local address this machine no longer holds are
// made again at once.
//
// A network change this machine's kernel announces (network_watch.hpp) does not wait for that:
// a direct path whose local address is no longer the one this machine would send to the peer
// from (an address gone, another route) is left at once, without being shunned: the client moves
// back to the relay and punches again; the server tells the client so through the relay with a
// moved packet, again every watch tick while the relay connection is made again, for kMovedFor
// at most. A direct path the change left as it was is left alone (an address on some other
// interface, a route elsewhere), so a machine whose interfaces come and go does not throw its
// direct transfers onto a relay each time. A connection still punching, or whose round found
// nothing, begins a new round with the addresses it has now; the peer takes the new token and
// addresses into its own round and punches them (it keeps its token, so that two rounds begun
// at once do not make each other begin again).
//
// With no relay to go back to, a client that was given more than one address of the peer (a
// ticket naming an IPv4 secondary or an IPv6 temporary address beside another) watches its direct
// path all the same: dead, it moves at once to the next of those (from a spare socket when it runs
// on the main one: ngtcp2 moves a connection only to another local address), and the watch
// judges the new path as it did the old, so the receive's redial after its stall limit is not
// what saves it.
//
// The watch runs every kWatchTick; when it finds that far more time went by (kTimerGap: the
// process was stopped, the machine slept), what it sees is our own absence, not the path's: the
// path is judged afresh from then on, and a tell from the peer that came meanwhile is not taken
// for a narrowed path.
#pragma once

#include <chrono>

namespace bc::p2p::detail {

// While direct, a quiet connection pings at least this often, so that a dead path shows as
// unacknowledged data even when nothing else is sent.
constexpr std::chrono::milliseconds kDirectKeepAlive{1000};

// How long a direct path that narrowed silently is left out of new rounds.
constexpr std::chrono::seconds kShunDeadPath{60};

// A watch tick this late means the process's timers were held (stopped, asleep).
constexpr std::chrono::milliseconds kTimerGap{1000};

// How long a side whose network changed under a direct path keeps at leaving it: moving back to
// the relay (client) or telling the client (server), while the relay connection is made again.
constexpr std::chrono::seconds kMovedFor{5};

}  // namespace bc::p2p::detail

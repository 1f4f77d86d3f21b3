#pragma once

// The ways to reach the user's other devices right now: the peers of the connection pool that
// already have a usable verified connection, followed by what a LAN search finds (devices seen
// by multicast DNS and those the account server announced). Deliveries hand the list to the
// routing; the LAN device search shows it.

#include <chrono>
#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/lan/routing/lan_link.hpp"

namespace vessly::lan {

// How long a snapshot waits for the search when the pool already has usable peers.
inline constexpr std::chrono::milliseconds kSearchGraceWhenPooled{100};
// At most this many candidates are taken from one search.
inline constexpr std::size_t kMaxSearchCandidates = 256;

// The pool's candidates (none when the pool is shut down), then the first 256 of the search's,
// without duplicates (the first occurrence stays). With no pool candidate the search is awaited
// and its error ("CANCELLED" once the link's token fires) is the result; otherwise the search
// gets 100 ms on `clock`, and a late or failing search adds nothing. The search runs under a
// child of the link's token, cancelled when it is no longer wanted; dropping the call drops it.
// `clock` must outlive the call.
boost::asio::awaitable<Result<std::vector<LanPeerCandidate>>> collect_lan_peers(
    LanLink link, Clock& clock = real_clock());

}  // namespace vessly::lan

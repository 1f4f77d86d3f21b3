#include "core/lan/routing/peer_snapshot.hpp"

#include <memory>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/async/deadline.hpp"
#include "core/base/async/race.hpp"

namespace vessly::lan {
namespace {

using Candidates = std::vector<LanPeerCandidate>;

// The search as an operation that owns its hook, so that a search left behind by the race
// can finish on its own.
boost::asio::awaitable<Result<Candidates>> run_search(std::shared_ptr<LanPeerSearch> hook,
                                                      CancellationToken token) {
  if (!hook) co_return Candidates();
  co_return co_await hook->search(std::move(token));
}

// Stops the search however the snapshot ends: returned, failed or dropped mid-wait.
class StopOnExit {
 public:
  explicit StopOnExit(CancellationToken token) : token_(std::move(token)) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { token_.cancel(); }

 private:
  CancellationToken token_;
};

Candidates without_duplicates(Candidates list) {
  std::unordered_set<LanPeerCandidate, LanPeerCandidateHash> seen;
  Candidates kept;
  kept.reserve(list.size());
  for (auto& candidate : list) {
    if (seen.insert(candidate).second) kept.push_back(std::move(candidate));
  }
  return kept;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<LanPeerCandidate>>> collect_lan_peers(LanLink link,
                                                                                Clock& clock) {
  // Peers with a verified connection; a pool that was shut down has none to offer.
  Candidates list;
  if (link.pool && !link.pool->token().is_cancelled()) list = link.pool->usable_candidates();

  const CancellationToken search_token = link.token.child();
  StopOnExit stop_search(search_token);
  auto search = run_search(link.peer_search, search_token);

  Candidates found;
  if (list.empty()) {
    auto searched = co_await std::move(search);
    if (!searched) co_return searched.error();
    found = std::move(*searched);
  } else {
    // The pool's peers are enough to go on with: the search may add only a short wait.
    auto ex = co_await boost::asio::this_coro::executor;
    Deadline grace(ex, clock, kSearchGraceWhenPooled);
    auto searched = co_await race_biased(grace.token(), std::move(search));
    if (searched) found = std::move(*searched);
  }

  if (found.size() > kMaxSearchCandidates) found.resize(kMaxSearchCandidates);
  list.reserve(list.size() + found.size());
  for (auto& candidate : found) list.push_back(std::move(candidate));
  co_return without_duplicates(std::move(list));
}

}  // namespace vessly::lan

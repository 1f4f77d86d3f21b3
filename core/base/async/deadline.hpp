#pragma once

// A token that is also cancelled when a time-out passes: for waits that give up after a while
// (a caller waits at most 30 seconds for a database connection). The waits take the deadline's
// token; `expired()` tells a time-out from the parent's cancellation afterwards.
//
//   Deadline deadline(ex, clock, std::chrono::seconds(30), token);
//   auto permit = co_await connections.acquire(deadline.token());
//   if (!permit && deadline.expired()) return Error("timed out waiting for a connection");

#include "core/base/async/cancellation.hpp"
#include "core/base/async/clock.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace vessly {

namespace async_detail {
struct DeadlineState;
}

class Deadline {
 public:
  // Starts timing now on `clock` (which must outlive the deadline); the token is a child of
  // `parent`. The timer runs as a coroutine on `ex` until it fires or the deadline goes.
  Deadline(const boost::asio::any_io_executor& ex, Clock& clock, Clock::Duration timeout,
           const CancellationToken& parent = CancellationToken::never());
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Stops the timer; the token stays as it is.
  ~Deadline();

  const CancellationToken& token() const noexcept;
  // Whether the time-out has passed (and cancelled the token).
  bool expired() const noexcept;

 private:
  std::shared_ptr<async_detail::DeadlineState> state_;
};

}  // namespace vessly

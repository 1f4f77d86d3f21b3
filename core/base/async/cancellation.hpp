#pragma once

// Cancellation tokens: a tree of cheap shared handles. Cancelling a token cancels every token
// below it; a child can be cancelled alone. Background loops, passes and waits stop through
// these tokens (never through Asio's cancellation slots). A token is used on the runtime thread
// only; another thread cancels one by posting to the runtime.

#include "core/base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace vessly {

// The code word of every wait or operation that ended because its token was cancelled.
inline constexpr std::string_view kCancelled = "CANCELLED";

// Error::code("CANCELLED").
Error cancelled_error();

namespace async_detail {
class TokenState;
struct CallbackNode;
}  // namespace async_detail

// A callback registered on a token; destroying (or resetting) it unregisters the callback.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() noexcept;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

  void reset() noexcept;

 private:
  friend class CancellationToken;
  // The state outlives the node: the node's list lives in it.
  std::shared_ptr<async_detail::TokenState> state_;
  std::unique_ptr<async_detail::CallbackNode> node_;
};

class CancellationToken {
 public:
  // A new root token.
  CancellationToken();
  // A token that is never cancelled; `cancel()` on it does nothing and it costs no allocation.
  static CancellationToken never() noexcept;

  // A new token below this one: cancelled with it, or alone. A child of a cancelled token is
  // cancelled from the start; a child of `never()` is a new root.
  CancellationToken child() const;

  // Cancels this token and all below it, running their callbacks now (idempotent).
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Runs `fn` once when the token is cancelled, or at once when it already is. `fn` must not
  // resume coroutines inline; the primitives' callbacks only wake waiters, which resume later.
  CancelRegistration on_cancel(std::function<void()> fn) const;

  // Completes when the token is cancelled (at once when it already is). A token that is never
  // cancelled keeps the awaiting coroutine suspended until its io_context goes away.
  boost::asio::awaitable<void> cancelled() const;

  // Whether both handles refer to the same token.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<async_detail::TokenState> state) noexcept;
  std::shared_ptr<async_detail::TokenState> state_;
};

// Cancels `to` when `from` is cancelled (at once when it already is), for as long as the
// registration lives: one token that also fires with another outside its own tree.
CancelRegistration forward_cancellation(const CancellationToken& from, CancellationToken to);

}  // namespace vessly

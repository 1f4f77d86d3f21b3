/*
 * Keeps each token as a shared node in a tree, with intrusive lists of its children and of the
 * callbacks waiting on it. Cancelling marks the node, takes it out of its parent's list, runs its
 * own callbacks and then goes down to the children. A registration owns its callback node and
 * shares the token's state, so dropping it takes the callback off the list. There is no locking,
 * so calls on one tree must stay on one thread.
 */
#include "core/base/async/cancellation.hpp"

#include "core/base/async/waiter.hpp"

#include <boost/asio/this_coro.hpp>

namespace vessly {
namespace async_detail {

struct CallbackNode : ListHook {
  explicit CallbackNode(std::function<void()> f) : fn(std::move(f)) {}
  ~CallbackNode() { unlink(); }
  std::function<void()> fn;
};

// One token of the tree. A child holds its parent alive while it is linked below it, so the
// parent's list of children outlives every child in it.
class TokenState : public ListHook, public std::enable_shared_from_this<TokenState> {
 public:
  TokenState() = default;
  explicit TokenState(std::shared_ptr<TokenState> parent) : parent_(std::move(parent)) {}
  ~TokenState() { unlink(); }

  bool cancelled() const noexcept { return cancelled_; }

  void add_child(TokenState& child) { children_.push_back(child); }
  void add_callback(CallbackNode& node) { callbacks_.push_back(node); }

  void cancel() {
    if (cancelled_) return;
    // Set before any callback runs: a callback that cancels again returns at once, and one that
    // registers here runs immediately instead of joining the list being emptied.
    cancelled_ = true;
    // Keep this token (and, through it, the parent) alive while callbacks run.
    const auto self = shared_from_this();
    // Cancelled alone, this token is still in its parent's list; it must leave before parent_ is
    // released below, as that may destroy the parent.
    unlink();
    while (CallbackNode* node = callbacks_.pop_front()) {
      // Take the function out first: running it may destroy its registration.
      std::function<void()> fn;
      fn.swap(node->fn);
      fn();
    }
    while (TokenState* child = children_.pop_front()) {
      // A child whose last handle is being destroyed right now is skipped.
      if (auto keep = child->weak_from_this().lock()) keep->cancel();
    }
    parent_.reset();
  }

 private:
  bool cancelled_ = false;
  std::shared_ptr<TokenState> parent_;
  IntrusiveList<TokenState> children_;
  IntrusiveList<CallbackNode> callbacks_;
};

}  // namespace async_detail

Error cancelled_error() { return Error::code(std::string(kCancelled)); }

CancelRegistration::CancelRegistration() noexcept = default;
CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  // Drops the old callback before taking the new state: a memberwise move would replace state_
  // first and could free the list the old node is still linked in.
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}
CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() noexcept {
  node_.reset();
  state_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<async_detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<async_detail::TokenState> state) noexcept
    : state_(std::move(state)) {}

CancellationToken CancellationToken::never() noexcept { return CancellationToken(nullptr); }

CancellationToken CancellationToken::child() const {
  if (!state_) return CancellationToken();
  auto child = std::make_shared<async_detail::TokenState>(state_);
  if (state_->cancelled()) {
    // Such a child is never linked below the parent; cancel() marks it and also drops its hold on
    // the parent.
    child->cancel();
  } else {
    state_->add_child(*child);
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  if (state_) state_->cancel();
}

bool CancellationToken::is_cancelled() const noexcept { return state_ && state_->cancelled(); }

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (!state_) return reg;
  if (state_->cancelled()) {
    // Runs inline, before the caller has the registration, which comes back empty.
    fn();
    return reg;
  }
  reg.state_ = state_;
  reg.node_ = std::make_unique<async_detail::CallbackNode>(std::move(fn));
  state_->add_callback(*reg.node_);
  return reg;
}

CancelRegistration forward_cancellation(const CancellationToken& from, CancellationToken to) {
  return from.on_cancel([to = std::move(to)] { to.cancel(); });
}

namespace {

boost::asio::awaitable<void> wait_cancelled(CancellationToken token) {
  if (token.is_cancelled()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  async_detail::WaitSlot slot(ex);
  // Declared after the slot so that it is destroyed first and the callback cannot reach a dead
  // slot.
  auto reg = token.on_cancel([&slot] { slot.wake(); });
  co_await slot.wait();
}

}  // namespace

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(*this); }

}  // namespace vessly

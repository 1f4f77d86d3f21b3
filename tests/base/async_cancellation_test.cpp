/*
 * Checks how cancellation spreads down a tree of tokens, how long a callback registered on a token
 * stays live, and how a coroutine that awaits a token is woken. The tests of the tree and of
 * callbacks are plain synchronous calls. The last two run coroutines on a local io_context that
 * moves only inside drain(), so a check between cancel() and drain() sees the state before the
 * waiter resumes.
 */
#include "core/base/async/cancellation.hpp"
#include "core/base/async/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace vessly {
namespace {

namespace asio = boost::asio;

// restart() is needed because poll() leaves the context stopped once it runs out of work, and a
// stopped context runs nothing. poll() does not block, so a coroutine that has not finished on
// return is really suspended.
void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(CancellationToken, CancellingAParentCancelsTheSubtreeButNotTheOtherWay) {
  CancellationToken root;
  CancellationToken left = root.child();
  CancellationToken right = root.child();
  CancellationToken grandchild = left.child();

  left.cancel();
  EXPECT_TRUE(left.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(right.is_cancelled());

  root.cancel();
  EXPECT_TRUE(right.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, NeverIsNotCancelledAndItsChildIsAnIndependentRoot) {
  const CancellationToken never = CancellationToken::never();
  never.cancel();
  EXPECT_FALSE(never.is_cancelled());
  CancellationToken child = never.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(never.is_cancelled());
}

TEST(CancellationToken, AChildDestroyedBeforeItsParentIsCancelledLeavesNoTrace) {
  CancellationToken root;
  int ran = 0;
  {
    CancellationToken child = root.child();
    auto reg = child.on_cancel([&ran] { ++ran; });
  }
  CancellationToken kept = root.child();
  root.cancel();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndOnlyWhileRegistered) {
  CancellationToken token;
  int kept = 0;
  int dropped = 0;
  auto reg_kept = token.on_cancel([&kept] { ++kept; });
  {
    auto reg_dropped = token.on_cancel([&dropped] { ++dropped; });
  }
  CancelRegistration moved;
  // Move assignment has to carry the callback along: together with reg_kept it brings `kept` to 2,
  // and the second cancel() adds nothing.
  moved = token.on_cancel([&kept] { ++kept; });

  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto reg_late = token.on_cancel([&late] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST(CancellationToken, ACallbackMayDestroyRegistrationsAndTokensWhileCancelling) {
  CancellationToken root;
  std::optional<CancellationToken> child = root.child();
  std::optional<CancelRegistration> second;
  int ran = 0;
  // The weights tell the outcomes apart. `ran` ends at 1, so callbacks run in the order
  // registered, and a registration destroyed during cancel() no longer fires; otherwise 100 would
  // have been added.
  auto first = root.on_cancel([&] {
    ++ran;
    second.reset();
    child.reset();
  });
  second = root.on_cancel([&ran] { ran += 100; });
  root.cancel();
  EXPECT_EQ(ran, 1);
}

asio::awaitable<void> await_cancelled(CancellationToken token, bool* resumed) {
  co_await token.cancelled();
  *resumed = true;
}

TEST(CancellationToken, AwaitingResumesThroughTheExecutorAfterCancel) {
  asio::io_context io;
  CancellationToken root;
  bool resumed = false;
  spawn(io.get_executor(), await_cancelled(root.child(), &resumed));
  drain(io);
  EXPECT_FALSE(resumed);

  root.cancel();
  EXPECT_FALSE(resumed) << "cancel() only wakes; the waiter resumes on the executor";
  drain(io);
  EXPECT_TRUE(resumed);

  bool at_once = false;
  spawn(io.get_executor(), await_cancelled(root, &at_once));
  drain(io);
  EXPECT_TRUE(at_once);
}

TEST(CancellationToken, ACoroutineDestroyedWhileAwaitingUnregisters) {
  CancellationToken token;
  bool resumed = false;
  {
    asio::io_context io;
    spawn(io.get_executor(), await_cancelled(token, &resumed));
    // Leaves the coroutine suspended in cancelled(), so that the end of the block destroys its
    // frame while the token lives on.
    drain(io);
  }
  token.cancel();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace vessly

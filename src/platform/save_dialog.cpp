#include "src/platform/save_dialog.hpp"

#include <utility>

namespace vessly::platform {
namespace {

using Choice = Result<SaveChoice>;

// Hands the dialog's outcome to the awaiting coroutine exactly once; dropped without an
// outcome (the UI went away), it hands over kTextUiClosed.
class ChoiceDelivery {
 public:
  ChoiceDelivery(std::shared_ptr<async_detail::HandOffState<Choice>> state,
                 std::shared_ptr<async_detail::RuntimeGate> gate,
                 boost::asio::any_io_executor runtime)
      : state_(std::move(state)), gate_(std::move(gate)), runtime_(std::move(runtime)) {}
  ChoiceDelivery(const ChoiceDelivery&) = delete;
  ChoiceDelivery& operator=(const ChoiceDelivery&) = delete;
  ~ChoiceDelivery() {
    if (state_) deliver(Choice(Error::msg(std::string(kTextUiClosed))));
  }

  void deliver(Choice value) {
    auto state = std::move(state_);
    if (!state) return;
    gate_->post(runtime_, [state = std::move(state), value = std::move(value)]() mutable {
      state->value.emplace(std::move(value));
      if (state->waiter != nullptr) state->waiter->wake();
    });
  }

 private:
  std::shared_ptr<async_detail::HandOffState<Choice>> state_;
  std::shared_ptr<async_detail::RuntimeGate> gate_;
  boost::asio::any_io_executor runtime_;
};

}  // namespace

boost::asio::awaitable<Result<SaveChoice>> ask_save_location(UiThread& ui, SaveDialog& dialog,
                                                             std::string suggested_name) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<async_detail::HandOffState<Choice>>();
  async_detail::WaitSlot slot(ex);
  state->waiter = &slot;
  async_detail::ScopeExit leave([&state] { state->waiter = nullptr; });
  auto delivery = std::make_shared<ChoiceDelivery>(state, async_detail::runtime_gate(ex), ex);
  ui.post_fn([&dialog, name = std::move(suggested_name), delivery]() mutable {
    dialog.choose_save_location(std::move(name), [delivery](SaveChoice choice) {
      delivery->deliver(std::move(choice));
    });
  });
  // The job (refused or run) and the dialog hold the only other references.
  delivery.reset();
  co_await slot.wait();
  if (!state->value) co_return cancelled_error();
  co_return std::move(*state->value);
}

}  // namespace vessly::platform

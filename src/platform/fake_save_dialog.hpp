#pragma once

// A save dialog for tests: answers each request with the next scripted choice (cancelled when
// none is left) and records the names it was asked to suggest. Thread-safe.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/platform/save_dialog.hpp"

namespace vessly::platform {

class FakeSaveDialog final : public SaveDialog {
 public:
  void choose_save_location(std::string suggested_name,
                            std::function<void(SaveChoice)> done) override {
    SaveChoice choice;
    {
      std::lock_guard lock(mutex_);
      suggested_.push_back(std::move(suggested_name));
      if (!script_.empty()) {
        choice = std::move(script_.front());
        script_.pop_front();
      }
    }
    done(std::move(choice));
  }

  // The next dialog closes with `choice`.
  void answer(SaveChoice choice) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(choice));
  }
  // The names suggested so far, in order.
  std::vector<std::string> suggested() const {
    std::lock_guard lock(mutex_);
    return suggested_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<SaveChoice> script_;
  std::vector<std::string> suggested_;
};

}  // namespace vessly::platform

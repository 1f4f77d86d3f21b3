#pragma once

// File dialogs for tests: each dialog is answered with the entries set beforehand, or stays
// open until the test closes it. Counts the dialogs shown. Safe from any thread.

#include "src/platform/file_dialogs.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vessly::platform {

class FakeFileDialogs final : public FileDialogs {
 public:
  // The answer of every dialog from now on; nothing: dialogs stay open until `close_with`.
  void answer_with(std::optional<std::vector<ChosenFile>> entries) {
    std::lock_guard lock(mutex_);
    preset_ = std::move(entries);
  }

  // Closes the open dialog with `entries`; false when none is open.
  bool close_with(std::vector<ChosenFile> entries) {
    UiAnswer<std::vector<ChosenFile>> answer;
    {
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      answer = std::move(open_);
    }
    answer.send(std::move(entries));
    return true;
  }

  int shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  bool is_open() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(open_);
  }

  void open_files(UiAnswer<std::vector<ChosenFile>> answer) override {
    std::unique_lock lock(mutex_);
    ++shown_;
    if (preset_) {
      auto entries = *preset_;
      lock.unlock();
      answer.send(std::move(entries));
      return;
    }
    open_ = std::move(answer);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<ChosenFile>> preset_;
  UiAnswer<std::vector<ChosenFile>> open_;
  int shown_ = 0;
};

}  // namespace vessly::platform

#pragma once

// A URL launcher for tests: records every address it is given and answers success, or the
// refusal set with `refuse`. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/url_launcher.hpp"

namespace vessly::platform {

class FakeUrlLauncher final : public UrlLauncher {
 public:
  Result<void> launch_default(const std::string& url) override {
    std::lock_guard lock(mutex_);
    launched_.push_back(url);
    if (refusal_) return *refusal_;
    return {};
  }

  // Every later launch fails with `error`.
  void refuse(Error error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
  }
  std::vector<std::string> launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> launched_;
  std::optional<Error> refusal_;
};

}  // namespace vessly::platform

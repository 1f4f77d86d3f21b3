#pragma once

// Test helpers shared by every suite: a temporary directory removed afterwards, a bounded
// wait for a condition, and the location of the shared conformance corpora.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vessly::test {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the sandbox goes away.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Polls `pred` until it holds or `deadline` passes; returns whether it held.
bool wait_for(const std::function<bool()>& pred,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The shared folder with the public conformance corpora, when it is present.
std::optional<std::filesystem::path> shared_testdata_dir();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vessly::test

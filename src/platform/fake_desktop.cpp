/*
 * Supplies a UI thread backed by a real thread and a shell that turns requests into recorded
 * state. Jobs pass from post() through a locked queue to loop(), which runs them one at a time
 * until close() makes it drop the rest. The shell keeps its whole record under a separate mutex,
 * and its window methods ensure that a focused window also exists and is visible.
 */
#include "src/platform/fake_desktop.hpp"

#include <utility>

namespace vessly::platform {

// The loop starts at once and uses the mutex, queue and flags, so thread_ must stay the last
// member declared.
FakeUiThread::FakeUiThread() : thread_([this] { loop(); }) {}

FakeUiThread::~FakeUiThread() {
  close();
  if (thread_.joinable()) thread_.join();
}

bool FakeUiThread::post(std::unique_ptr<UiJob> job) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    // Destroyed after unlocking, on the posting thread, so a job's destructor may call back into
    // this object without deadlock.
    job.reset();
    return false;
  }
  queue_.push_back(std::move(job));
  wake_.notify_all();
  return true;
}

void FakeUiThread::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  paused_ = false;
  wake_.notify_all();
}

void FakeUiThread::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void FakeUiThread::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  wake_.notify_all();
}

std::size_t FakeUiThread::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FakeUiThread::loop() {
  while (true) {
    std::unique_ptr<UiJob> job;
    {
      std::unique_lock lock(mutex_);
      // Closing ends the wait even while paused or with an empty queue.
      wake_.wait(lock, [this] { return closed_ || (!paused_ && !queue_.empty()); });
      if (closed_) {
        auto dropped = std::move(queue_);
        lock.unlock();
        dropped.clear();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so a job can post more work. It has already left the queue, so queued() does
    // not count it.
    job->run();
  }
}

FakeDesktopShell::FakeDesktopShell(std::shared_ptr<UiThread> ui) : ui_(std::move(ui)) {}

// Only records the code, with a later call overwriting an earlier one; the UI thread keeps
// running.
void FakeDesktopShell::quit(int exit_code) {
  std::lock_guard lock(mutex_);
  state_.exit_code = exit_code;
}

FakeDesktopShell::State FakeDesktopShell::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Gaining focus has no effect on a hidden or missing window.
void FakeDesktopShell::set_focused(bool focused) {
  std::lock_guard lock(mutex_);
  state_.window_focused = focused && state_.window_exists && state_.window_visible;
}

void FakeDesktopShell::show() {
  std::lock_guard lock(mutex_);
  // Counts creations, not showings: show, hide, show gives 1, while show, destroy, show gives 2.
  if (!state_.window_exists) ++state_.windows_created;
  state_.window_exists = true;
  state_.window_visible = true;
  state_.window_focused = true;
}

bool FakeDesktopShell::exists() const {
  std::lock_guard lock(mutex_);
  return state_.window_exists;
}

bool FakeDesktopShell::in_front() const {
  std::lock_guard lock(mutex_);
  return state_.window_exists && state_.window_visible && state_.window_focused;
}

void FakeDesktopShell::hide() {
  std::lock_guard lock(mutex_);
  state_.window_visible = false;
  state_.window_focused = false;
}

void FakeDesktopShell::destroy() {
  std::lock_guard lock(mutex_);
  state_.window_exists = false;
  state_.window_visible = false;
  state_.window_focused = false;
}

void FakeDesktopShell::show(const NotificationRequest& request) {
  std::lock_guard lock(mutex_);
  state_.notifications.push_back(request);
}

void FakeDesktopShell::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  state_.events.push_back({std::string(event), payload});
}

}  // namespace vessly::platform

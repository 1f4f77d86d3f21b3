#pragma once

// Expected failures travel as values. An `Error` carries the text the user or the peer sees
// and, where the operation defines one, a code word ("NOT_FOUND") or a task status.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vessly {

// A task state with the message the user sees: the outcome of a failed server exchange or
// delivery ("waiting_network", "网络不可用，稍后重试").
struct TaskStatus {
  std::string state;
  std::string message;

  bool operator==(const TaskStatus&) const = default;
};

class Error {
 public:
  Error() = default;
  // From a literal text. A text built at run time goes through `Error::msg`: an Error that is
  // constructible from std::string would make `Result<std::string>` refuse plain strings.
  explicit Error(const char* text) : text_(text) {}
  static Error msg(std::string text);

  // An error identified by its code word; the word is also its text ("NOT_FOUND").
  static Error code(std::string word);
  // An error with a code word and a separate text for people.
  static Error code(std::string word, std::string text);
  // An error that settles a task: its text is the status's message.
  static Error status(TaskStatus status);
  static Error status(std::string state, std::string message);

  const std::string& text() const noexcept { return text_; }
  // The code word, empty when the error has none.
  const std::string& code_word() const noexcept { return code_; }
  bool is(std::string_view word) const noexcept { return !code_.empty() && code_ == word; }
  const std::optional<TaskStatus>& task_status() const noexcept { return status_; }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  std::string code_;
  std::optional<TaskStatus> status_;
};

// Lets `Result<T>::value()` on an error throw something that carries the text; only code that
// has already checked the result may call it.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// The text of a failed system call: the system's message followed by " (os error N)".
std::string os_error_text(int errnum);
Error os_error(int errnum);
// Same for an error_code of the system category; other categories keep their own message.
Error os_error(const std::error_code& ec);
// The current errno as an Error.
Error last_os_error();

}  // namespace vessly

/*
 * Builds Error values from texts, code words, task statuses and errno numbers.
 */
#include "core/base/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vessly {

Error Error::msg(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

Error Error::code(std::string word) {
  // Copies the word for the text first, since the next line moves it away.
  Error e = msg(word);
  e.code_ = std::move(word);
  return e;
}

Error Error::code(std::string word, std::string text) {
  Error e = msg(std::move(text));
  e.code_ = std::move(word);
  return e;
}

Error Error::status(TaskStatus status) {
  Error e = msg(status.message);
  e.status_ = std::move(status);
  return e;
}

Error Error::status(std::string state, std::string message) {
  return status(TaskStatus{std::move(state), std::move(message)});
}

// Boost's result calls this from value() when it holds an error. The exception carries the text
// only, not the code word or status.
void throw_exception_from_error(const Error& error, const boost::source_location&) {
  throw std::runtime_error(error.text());
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  // For example, ENOENT (2) gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", message, errnum);
}

Error os_error(int errnum) { return Error::msg(os_error_text(errnum)); }

Error os_error(const std::error_code& ec) {
  // In both these categories the value is an errno number on Linux; elsewhere it could not be
  // passed to strerror_r.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return Error::msg(ec.message());
}

// Call it right after the failed call, before anything else can change errno.
Error last_os_error() { return os_error(errno); }

}  // namespace vessly

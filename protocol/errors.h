// SPDX-License-Identifier: MIT
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace chat {

// Base of every failure the program raises on purpose. The message is bytes
// (Big5 where it holds text from a peer or from the user).
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A text that is not an integer, raised by TextToInt.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A socket failure, raised by the socket layer.
class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

// The text of any failure: the message of ours, what() of anything else. The
// one place where a caught failure becomes text.
std::string FailureText(const std::exception& failure);

// The text the application error box shows for a failure message: the message
// with a period added when it is not empty and its last byte sorts after '.'.
std::string ErrorBoxText(std::string_view message);

}  // namespace chat

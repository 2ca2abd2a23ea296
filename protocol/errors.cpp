// SPDX-License-Identifier: MIT
#include "protocol/errors.h"

namespace chat {

std::string FailureText(const std::exception& failure) {
  // Message() keeps bytes after an embedded NUL, which what() would cut off.
  if (const auto* ours = dynamic_cast<const Exception*>(&failure)) return ours->Message();
  return failure.what();
}

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
  // Compared unsigned, so a last byte above 0x7F also gets the period.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

}  // namespace chat

// SPDX-License-Identifier: MIT
#pragma once

// The user's boxes in memory, for the tests of the cores and the sessions.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/vocabulary.h"
#include "testsupport/bytes.h"

namespace chat::test {

// Records every box. With a `log`, each box is also written there as
// "message box" or "error box", in order with whatever else the test logs.
// `on_error_box` runs once inside the next error box, as a nested event loop
// would.
class FakeNotices : public Notices {
 public:
  FakeNotices() = default;
  explicit FakeNotices(std::vector<std::string>& log) : log_(&log) {}

  void MessageBox(std::string_view text) override {
    message_boxes.emplace_back(text);
    if (log_) log_->push_back("message box");
  }
  void ErrorBox(std::string_view message) override {
    error_boxes.emplace_back(message);
    if (log_) log_->push_back("error box");
    if (on_error_box) {
      auto hook = std::move(on_error_box);
      on_error_box = nullptr;
      hook();
    }
  }

  BytesList message_boxes;  // texts are bytes (Big5): printed in hex
  std::vector<std::string> error_boxes;
  std::function<void()> on_error_box;

 private:
  std::vector<std::string>* log_ = nullptr;
};

}  // namespace chat::test

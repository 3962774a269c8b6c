#pragma once
// The log in memory for a test: while a LogCapture lives, every line the code under test logs is
// kept here instead of going to standard error.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "tests/unit/log_messages.hpp"

namespace tovarek::testing_log {

class LogCapture {
 public:
  LogCapture() {
    setLogOutput([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      text_ += text;
    });
  }
  ~LogCapture() { setLogOutput({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, without their time stamps.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return testing_log::messages(text_);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace tovarek::testing_log

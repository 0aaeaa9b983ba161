#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"

namespace zirk::testing {

// Sends the process's log records to standard output, where gtest's CaptureStdout collects them: once per test
// program, with the first filter asked for.
inline void install_test_log(const char* filter) {
  static const bool installed = [filter] {
    setenv("NO_COLOR", "1", 1);
    setenv("ZIRK_LOG", filter, 1);
    log::install();
    return true;
  }();
  (void)installed;
}

// Starts collecting what the process logs at trace level, until `logged`.
inline void capture_log() {
  install_test_log("trace");
  ::testing::internal::CaptureStdout();
}

inline std::string logged() {
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace zirk::testing

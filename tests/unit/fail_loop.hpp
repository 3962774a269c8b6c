#pragma once
// Breaks every I/O step of an operation in turn: the operation runs with its streams' fail count
// at n = 0, 1, 2, ... until a run no longer reaches step n. Each run that reached its broken step
// must end in a failure value, and every run must end with nothing left waiting: no crash, no
// exception, no hang.
//
//   const std::size_t steps = failLoop([&](asio::io_context& io, FailCount& fc)
//                                          -> asio::awaitable<bool> {
//     ScriptedStream s(io.get_executor(), fc);
//     ...
//     co_return result.ok();  // whether the operation succeeded
//   });

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "tests/unit/scripted_stream.hpp"

namespace tovarek::testing_stream {

using FailLoopRun =
    std::function<boost::asio::awaitable<bool>(boost::asio::io_context&, FailCount&)>;

// Returns how many I/O steps the whole, unbroken run took; on a fault it records a test failure
// and returns what it had reached.
inline std::size_t failLoop(const FailLoopRun& run, std::size_t maxSteps = 1000) {
  for (std::size_t n = 0; n <= maxSteps; ++n) {
    SCOPED_TRACE("I/O step " + std::to_string(n) + " broken");
    boost::asio::io_context io;
    FailCount failCount{.failAt = n};
    std::optional<bool> succeeded;
    std::string thrown;
    boost::asio::co_spawn(io, run(io, failCount), [&](std::exception_ptr e, bool ok) {
      if (!e) {
        succeeded = ok;
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        thrown = x.what();
      } catch (...) {
        thrown = "unknown exception";
      }
    });
    // Far beyond what any run over scripted streams needs: a run still going then is stuck.
    io.run_for(std::chrono::seconds(10));
    if (!thrown.empty()) {
      ADD_FAILURE() << "the operation threw: " << thrown;
      return n;
    }
    if (!succeeded) {
      ADD_FAILURE() << "the operation did not end";
      return n;
    }
    EXPECT_TRUE(io.stopped()) << "the operation ended and left something waiting";
    if (!failCount.reached()) {
      EXPECT_TRUE(*succeeded) << "the unbroken run failed";
      return n;
    }
    if (*succeeded) {
      ADD_FAILURE() << "the operation succeeded although an I/O step failed";
      return n;
    }
  }
  ADD_FAILURE() << "still reaching broken steps after " << maxSteps;
  return maxSteps;
}

}  // namespace tovarek::testing_stream

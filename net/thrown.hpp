#pragma once
// No exception leaves a module. Asio throws from a wait in a coroutine that has been cancelled
// (operation_aborted), and an allocation can fail anywhere; a coroutine at a module's edge turns
// whatever escapes into the value it returns, once, here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "base/log.hpp"

namespace tovarek::net {

// Awaits `op`; an exception it lets out becomes the value `onThrow(std::exception_ptr)` makes.
//   co_return co_await net::catching(open(url), [](std::exception_ptr e) { return ...; });
template <class T, class OnThrow>
boost::asio::awaitable<T> catching(boost::asio::awaitable<T> op, OnThrow onThrow) {
  std::exception_ptr thrown;
  try {
    co_return co_await std::move(op);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return onThrow(thrown);
}

// The error code for a caught exception: a system error's own, no_memory for a failed
// allocation, fault for anything else.
inline boost::system::error_code errorCodeOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code();
  } catch (const std::bad_alloc&) {
    return boost::asio::error::no_memory;
  } catch (...) {
    return boost::asio::error::fault;
  }
}

// What a task does at its edge with an exception that escaped the piece of work in hand (a
// back-end connection, a local connection, one accept): one log line, "[Tovarek] 任务异常: %v";
// the task then gives up that piece and goes on. Call it only inside a catch block. Never throws,
// and allocates nothing of its own.
inline void logEscapedException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    logLine("[Tovarek] 任务异常: out of memory");
  } catch (const std::exception& e) {
    // Composed on the stack: the exception may well be about memory.
    char line[512];
    std::snprintf(line, sizeof line, "[Tovarek] 任务异常: %s", e.what());
    logLine(line);
  } catch (...) {
    logLine("[Tovarek] 任务异常: unknown exception");
  }
}

// A caught exception as failure texts show it: a system error's message, "out of memory" for a
// failed allocation, the text of any other standard exception.
inline std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code().message();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "internal error";
}

}  // namespace tovarek::net

#pragma once
// Result<T>: a value or the failure text that ends up in the log. Failures are values here; no
// exception crosses a module boundary.

#include <string>
#include <utility>
#include <variant>

namespace tovarek {

// A failure, carried as the exact text that the log line shows after its fixed words.
struct Failure {
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }

  const Failure& failure() const { return std::get<1>(v_); }
  const std::string& error() const { return failure().text; }

 private:
  std::variant<T, Failure> v_;
};

// For operations that have nothing to return but may fail.
struct Done {};
using Status = Result<Done>;

}  // namespace tovarek

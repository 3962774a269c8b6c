#include "base/json_stream.hpp"

namespace tovarek::json {
namespace {

// Only where the value ends matters: no token is looked at.
struct Unseen {
  void value(syntax::Kind, std::size_t) {}
  void key(std::size_t) {}
  const char* content(const char* p, const char* end) { return syntax::findSpecial<false>(p, end); }
  void escape(std::size_t, char) {}
  bool string(std::size_t, std::size_t) { return true; }
  void number(std::size_t, std::size_t, bool) {}
};

}  // namespace

FirstValueScanner::Step FirstValueScanner::feed(std::string_view bytes) {
  Unseen sink;
  return scanner_.feed(bytes, sink);
}

FirstValueScanner::Step FirstValueScanner::finish() {
  Unseen sink;
  return scanner_.finish(sink);
}

}  // namespace tovarek::json

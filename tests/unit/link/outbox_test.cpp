// The outbox on its own: order, the bound with its notice, and a message dropped while it was
// being written.
#include "link/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace tovarek::link {
namespace {

std::vector<std::string> drain(Outbox& outbox) {
  std::vector<std::string> texts;
  while (auto next = outbox.next()) {
    texts.push_back(next->second);
    outbox.sent(next->first);
  }
  return texts;
}

TEST(Outbox, HoldsTheNewestUpToItsBoundAndTellsWhichItDrops) {
  boost::asio::io_context io;
  std::vector<std::string> dropped;
  Outbox outbox(io.get_executor(), Outbox::kLimit,
                [&](const std::string& note) { dropped.push_back(note); });
  for (int n = 1; n <= 1003; ++n) outbox.post("text " + std::to_string(n), std::to_string(n));
  EXPECT_EQ(outbox.size(), 1000u);
  EXPECT_EQ(dropped, (std::vector<std::string>{"1", "2", "3"}));
  const std::vector<std::string> left = drain(outbox);
  ASSERT_EQ(left.size(), 1000u);
  EXPECT_EQ(left.front(), "text 4");
  EXPECT_EQ(left.back(), "text 1003");
}

// The message being written was dropped for room meanwhile: its end takes nothing else along.
TEST(Outbox, AMessageDroppedWhileBeingWrittenTakesNoOtherAlong) {
  boost::asio::io_context io;
  Outbox outbox(io.get_executor(), 2);
  outbox.post("a", "a");
  outbox.post("b", "b");
  const auto writing = outbox.next();
  ASSERT_TRUE(writing);
  outbox.post("c", "c");  // drops "a"
  outbox.sent(writing->first);
  EXPECT_EQ(drain(outbox), (std::vector<std::string>{"b", "c"}));
}

// A post made before the wait is not missed, and a wait returns on the next post.
TEST(Outbox, AWaitReturnsForAPostBeforeOrDuringIt) {
  boost::asio::io_context io;
  Outbox outbox(io.get_executor());
  int woken = 0;
  const auto waiter = [&]() -> boost::asio::awaitable<void> {
    co_await outbox.wait();
    ++woken;
    co_await outbox.wait();
    ++woken;
  };
  outbox.post("before", "");
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  io.poll();
  EXPECT_EQ(woken, 1);
  outbox.post("during", "");
  io.poll();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace tovarek::link

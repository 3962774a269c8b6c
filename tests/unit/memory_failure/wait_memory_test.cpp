// A wait of ours starts when the heap has nothing left; one with Asio's default memory does not.
#include <gtest/gtest.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <new>
#include <thread>

#include "failing_heap.hpp"
#include "net/await.hpp"

namespace tovarek::net {
namespace {

namespace asio = boost::asio;

TEST(WaitMemory, AWaitStartsOnSpareMemoryWhenTheHeapHasNone) {
  struct Case {
    const char* name;
    bool ours;
  };
  for (const Case c : {Case{"Asio's default memory", false}, Case{"the waits' memory", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::steady_timer timer(io, std::chrono::steady_clock::now());
    // One wait first, so that the timer queue has room: what is left to allocate is the wait's
    // own record, which is what this is about.
    timer.async_wait([](boost::system::error_code) {});
    io.run();
    io.restart();

    bool fired = false;
    bool started = false;
    std::function<void(boost::system::error_code)> done = [&](boost::system::error_code) {
      fired = true;
    };
    // On a thread of its own: its cache of recycled records is empty.
    std::thread([&] {
      failing_heap::markThisThread();
      failing_heap::failEverything();
      try {
        if (c.ours) {
          timer.async_wait(asio::bind_allocator(WaitAllocator<void>(), done));
        } else {
          timer.async_wait(done);
        }
        started = true;
      } catch (const std::bad_alloc&) {
      }
      failing_heap::failNothing();
    }).join();
    io.run();
    EXPECT_EQ(started, c.ours);
    EXPECT_EQ(fired, c.ours);
  }
}

TEST(WaitMemory, SpareBlocksRunOutAndComeBack) {
  std::vector<void*> taken;
  while (void* p = detail::takeSpareBlock(detail::kSpareBlockSize)) taken.push_back(p);
  EXPECT_EQ(taken.size(), detail::kSpareBlocks);
  EXPECT_EQ(detail::takeSpareBlock(detail::kSpareBlockSize + 1), nullptr);
  int onHeap = 0;
  EXPECT_FALSE(detail::giveSpareBlock(&onHeap));
  for (void* p : taken) EXPECT_TRUE(detail::giveSpareBlock(p));
  EXPECT_NE(detail::takeSpareBlock(1), nullptr);
}

}  // namespace
}  // namespace tovarek::net

#include "job/lanes.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tovarek::job {
namespace {

// Plays steps on a LaneBook and tells what each start gave:
//   "+A"  a job of 10 bytes for printer A (port 9100), "+A:9101" one for another port of A;
//   "s"   start: the job's number, or "-" for none;   "f3"  job 3's delivery ended.
std::string play(LaneBounds bounds, const std::vector<std::string>& steps) {
  LaneBook book(bounds);
  std::ostringstream starts;
  for (const std::string& step : steps) {
    if (step[0] == '+') {
      const auto colon = step.find(':');
      const std::int64_t port =
          colon == std::string::npos ? 9100 : std::stoll(step.substr(colon + 1));
      book.add({step.substr(1, colon == std::string::npos ? std::string::npos : colon - 1), port},
               10);
    } else if (step == "s") {
      auto id = book.start();
      starts << (starts.tellp() > 0 ? " " : "") << (id ? std::to_string(*id) : "-");
    } else {
      book.finish(std::stoull(step.substr(1)));
    }
  }
  return starts.str();
}

TEST(LaneBook, DecidesWhichJobMayStart) {
  const LaneBounds two{.deliveries = 2};
  const struct {
    const char* name;
    LaneBounds bounds;
    std::vector<std::string> steps;
    std::string starts;
  } cases[] = {
      {"one printer: one job at a time, in order of arrival",
       {},
       {"+A", "+A", "+A", "s", "s", "f1", "s", "s", "f2", "s"},
       "1 - 2 - 3"},
      {"a busy printer does not hold up another", {}, {"+A", "+A", "+B", "s", "s", "s"}, "1 3 -"},
      {"the port is part of the printer", {}, {"+A", "+A:9101", "s", "s"}, "1 2"},
      {"the address as given: two spellings are two printers",
       {},
       {"+127.0.0.1", "+localhost", "s", "s"},
       "1 2"},
      {"deliveries at once are bounded",
       two,
       {"+A", "+B", "+C", "s", "s", "s", "f2", "s"},
       "1 2 - 3"},
      {"beyond the bound, idle lanes go by their first job's arrival",
       two,
       {"+A", "+B", "+C", "+A", "+D", "s", "s", "f1", "s", "f2", "s", "f3", "s"},
       "1 2 3 4 5"},
      {"a lane that went idle and empty starts afresh", {}, {"+A", "s", "f1", "+A", "s"}, "1 2"},
      {"an ended delivery that was never started changes nothing",
       {.deliveries = 1},
       {"+A", "+B", "s", "f2", "s", "f1", "s"},
       "1 - 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(play(c.bounds, c.steps), c.starts) << c.name;
  }
}

// The room for received jobs: bytes and jobs, whichever bound is reached first; a job alone is
// always taken.
TEST(LaneBook, BoundsTheJobsThatWait) {
  const LaneBounds bounds{.deliveries = 1, .waitingBytes = 100, .waitingJobs = 3};
  const struct {
    const char* name;
    std::vector<std::size_t> waiting;  // bytes of the jobs waiting, all for one busy printer
    std::size_t next;
    bool room;
  } cases[] = {
      {"none waits: any size", {}, 1000, true},
      {"bytes up to the bound", {60}, 40, true},
      {"bytes beyond the bound", {60}, 41, false},
      {"a job larger than the bound behind another", {1}, 101, false},
      {"jobs below the bound", {1, 1}, 1, true},
      {"jobs at the bound", {1, 1, 1}, 1, false},
  };
  for (const auto& c : cases) {
    LaneBook book(bounds);
    book.add({"busy", 1}, 5);
    ASSERT_TRUE(book.start());
    for (std::size_t bytes : c.waiting) book.add({"busy", 1}, bytes);
    EXPECT_EQ(book.hasRoomFor(c.next), c.room) << c.name;
  }
}

// A job that starts leaves the waiting ones, and makes room.
TEST(LaneBook, AStartedJobMakesRoom) {
  LaneBook book({.deliveries = 1, .waitingBytes = 100, .waitingJobs = 2});
  book.add({"A", 1}, 70);
  book.add({"B", 1}, 20);
  EXPECT_FALSE(book.hasRoomFor(20));
  ASSERT_EQ(book.start(), 1u);
  EXPECT_EQ(book.waitingJobs(), 1u);
  EXPECT_EQ(book.waitingBytes(), 20u);
  EXPECT_TRUE(book.hasRoomFor(80));
  EXPECT_FALSE(book.hasRoomFor(81));
  book.finish(1);
  ASSERT_EQ(book.start(), 2u);
  book.finish(2);
  EXPECT_EQ(book.lanes(), 0u) << "idle empty lanes are forgotten";
}

}  // namespace
}  // namespace tovarek::job

// The memory of job ids: a job printed lately, or one under way, is not delivered again; a job
// whose attempt failed is.
#include "job/job_ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovarek::job {
namespace {

using Kind = JobIdBook::Seen::Kind;

// A script of arrivals and ends, each with what the book says.
struct Step {
  enum { Arrive, Printed, Failed } what;
  std::string id;
  // For an arrival: what the book says; for an end: how many waited on the job.
  Kind seen = Kind::New;
  std::size_t waited = 0;
};

TEST(JobIdBook, SkipsWhatPrintedOrIsUnderWayAndLetsAFailedJobBeTriedAgain) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"printed, then sent again",
       {{Step::Arrive, "a"},
        {Step::Printed, "a"},
        {Step::Arrive, "a", Kind::Printed},
        {Step::Arrive, "a", Kind::Printed}}},
      {"failed, then sent again: a retry",
       {{Step::Arrive, "a"},
        {Step::Failed, "a"},
        {Step::Arrive, "a", Kind::New},
        {Step::Printed, "a"},
        {Step::Arrive, "a", Kind::Printed}}},
      {"sent again twice while under way, then printed",
       {{Step::Arrive, "a"},
        {Step::Arrive, "a", Kind::UnderWay},
        {Step::Arrive, "a", Kind::UnderWay},
        {Step::Printed, "a", Kind::New, 2},
        {Step::Arrive, "a", Kind::Printed}}},
      {"sent again while under way, then failed: the next is a retry",
       {{Step::Arrive, "a"},
        {Step::Arrive, "a", Kind::UnderWay},
        {Step::Failed, "a", Kind::New, 1},
        {Step::Arrive, "a", Kind::New}}},
      {"ids are compared whole, byte for byte",
       {{Step::Arrive, "a"},
        {Step::Printed, "a"},
        {Step::Arrive, "A"},
        {Step::Arrive, "a "},
        {Step::Arrive, std::string("a\0", 2)},
        {Step::Arrive, "a", Kind::Printed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobIdBook book;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (s.what == Step::Arrive) {
        EXPECT_EQ(book.arrive(s.id).kind, s.seen);
      } else {
        EXPECT_EQ(book.end(s.id, s.what == Step::Printed, {"p:9100", 3}), s.waited);
      }
    }
  }
}

TEST(JobIdBook, APrintedJobIsToldWithItsOwnOutcome) {
  JobIdBook book;
  book.arrive("a");
  book.end("a", true, {"10.0.0.5:9100", 1234});
  const auto seen = book.arrive("a");
  EXPECT_EQ(seen.kind, Kind::Printed);
  EXPECT_EQ(seen.printed.printer, "10.0.0.5:9100");
  EXPECT_EQ(seen.printed.bytes, 1234u);
  EXPECT_EQ(book.underWayCount(), 0u) << "a skipped job is not under way";
}

// Only the last jobs that printed are remembered; the oldest goes first. Short ids and ids of the
// longest kind alike (a short one lives inside its string, which must not move).
TEST(JobIdBook, RemembersTheLastPrintedOnly) {
  for (const std::size_t width : {std::size_t{1}, std::size_t{256}}) {
    SCOPED_TRACE(width);
    const auto id = [&](int n) {
      std::string s = std::to_string(n);
      return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
    };
    JobIdBook book(100);
    for (int n = 0; n < 250; ++n) {
      ASSERT_EQ(book.arrive(id(n)).kind, Kind::New);
      book.end(id(n), true, {"p", std::size_t(n)});
    }
    EXPECT_EQ(book.printedCount(), 100u);
    for (int n = 0; n < 150; ++n) EXPECT_EQ(book.arrive(id(n)).kind, Kind::New) << n;
    for (int n = 150; n < 250; ++n) {
      const auto seen = book.arrive(id(n));
      EXPECT_EQ(seen.kind, Kind::Printed) << n;
      EXPECT_EQ(seen.printed.bytes, std::size_t(n));
    }
  }
}

TEST(JobIdBook, TheDefaultBoundIsTenThousand) {
  JobIdBook book;
  for (int n = 0; n <= 10000; ++n) {
    book.arrive(std::to_string(n));
    book.end(std::to_string(n), true, {});
  }
  EXPECT_EQ(book.printedCount(), 10000u);
  EXPECT_EQ(book.arrive("0").kind, Kind::New);
  EXPECT_EQ(book.arrive("1").kind, Kind::Printed);
}

}  // namespace
}  // namespace tovarek::job

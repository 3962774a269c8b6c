#pragma once
// The status board: what the agent is doing, at a glance, for the people who run it. It keeps
// the back-end link's state, counts the jobs that ended since start, remembers the printers seen
// and the last jobs, and renders all of it as JSON for programs and as a small page for a person.
//
//   board.connected();                 // the link's hooks
//   board.connectionEnded(text);
//   board.jobEnded(end);               // every job's end, back-end and local
//   reply.write(board.json());
//
// Everything happens on the event loop's thread: the board takes no locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/job_end.hpp"

namespace tovarek::status {

using Clock = std::chrono::system_clock;

// Jobs received and waiting for their turn, now: in all and by printer (as JobEnd names it).
struct WaitingNow {
  std::size_t total = 0;
  std::vector<std::pair<std::string, std::size_t>> byPrinter;
};

struct BoardSettings {
  std::string version;
  std::string backendURL;  // masked as the start line shows it
  std::int64_t pid = 0;
  // Where waiting jobs are counted; empty: none wait.
  std::function<WaitingNow()> waiting;
  // The wall clock; tests set their own.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class Board {
 public:
  // The last jobs kept, newest first, and the printers kept, the one seen last first.
  static constexpr std::size_t kRecentJobs = 100;
  static constexpr std::size_t kPrinters = 256;

  explicit Board(BoardSettings settings);
  // The printer index points into the list: a copy would point into the original. A move keeps
  // the list's nodes, and so the index, valid.
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  Board(Board&&) = default;
  Board& operator=(Board&&) = default;

  // Where waiting jobs are counted from now on, when that source comes after the board.
  void countWaiting(std::function<WaitingNow()> source) { settings_.waiting = std::move(source); }

  // The back-end link is open.
  void connected();
  // A connection, or an attempt at one, has ended; `error` is its failure's text as logged.
  void connectionEnded(std::string error);
  // A job's delivery has ended.
  void jobEnded(const job::JobEnd& end);

  // The board as a JSON object, one line; and as an HTML page that refreshes itself every 5 s.
  std::string json() const;
  std::string html() const;

 private:
  struct Recent {
    Clock::time_point time;
    job::JobEnd end;
  };
  struct Printer {
    std::string name;
    std::optional<Clock::time_point> lastOk;
    std::string lastError;  // its last failure's text, kept after a later success
    std::optional<Clock::time_point> lastErrorAt;
  };
  struct View;
  View view() const;

  BoardSettings settings_;
  Clock::time_point started_;
  bool connected_ = false;
  std::optional<Clock::time_point> since_;
  std::uint64_t connections_ = 0;
  std::string lastError_;
  std::optional<Clock::time_point> lastErrorAt_;
  std::uint64_t printed_ = 0;
  std::uint64_t failed_ = 0;
  std::deque<Recent> recent_;
  // The printers, the one seen last first, and where each stands in that list.
  std::list<Printer> printers_;
  std::map<std::string, std::list<Printer>::iterator, std::less<>> printerIndex_;
};

}  // namespace tovarek::status

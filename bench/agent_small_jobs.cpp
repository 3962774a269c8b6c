// Small jobs through the whole agent against the cheapest peers there are, with the floor beside
// it in the same run: no Python anywhere in the path.
//
// - The back-end: a plain WebSocket server that answers the agent's opening and then writes the
//   frames of every job of a round at once, as a back-end with a queue of jobs does.
// - The printers: one epoll thread with a listener per printer that reads each connection to its
//   end, checks the bytes and closes it, as most printers do once a job has ended.
// - The floor: a loop on this process's main thread that does per job what a delivery has to do
//   at the least (connect, write, shut down the sending side, read to the printer's end, close),
//   to the same printers, in turn.
//
// Each round runs the floor and then every agent given (one process each, started once, with
// their order turned round from round to round), so that an agent before and after a change are
// measured side by side under the same load. The rate is taken from the first frame written to
// the last connection ended at the printers; the agent's CPU time per job is its utime + stime
// (the figures its rusage reports) over the round, and the floor's is this process's own, its
// printers included.
//
// Usage: agent_small_jobs --agent PATH [--agent PATH ...] [--printers 1,4,16] [--jobs N]
//                         [--rounds R] [--size BYTES] [--warmup N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/base64.hpp"
#include "base/sha1.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "agent_small_jobs: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void dieErrno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

int listenLoopback(std::uint16_t& port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) dieErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) dieErrno("bind");
  if (listen(fd, backlog) != 0) dieErrno("listen");
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) dieErrno("write");
    bytes.remove_prefix(std::size_t(n));
  }
}

// Printers that read each connection to its end and close it. Connections that end with other
// bytes than the job's, or with an error, are counted as wrong.
class Printers {
 public:
  Printers(int count, std::string payload) : payload_(std::move(payload)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) dieErrno("epoll_create1");
    for (int i = 0; i < count; ++i) {
      std::uint16_t port = 0;
      const int fd = listenLoopback(port, 4096);
      fcntl(fd, F_SETFL, O_NONBLOCK);
      listeners_.push_back(fd);
      ports_.push_back(port);
      add(fd, kListener);
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~Printers() {
    stop_ = true;
    thread_.join();
    for (const int fd : listeners_) close(fd);
    close(epoll_);
  }

  std::uint16_t port(std::size_t i) const { return ports_[i % ports_.size()]; }
  std::uint64_t finished() const { return finished_.load(std::memory_order_acquire); }
  std::uint64_t wrong() const { return wrong_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint64_t kListener = ~std::uint64_t{0};

  struct Connection {
    int fd;
    std::size_t seen = 0;
    bool same = true;
  };

  void add(int fd, std::uint64_t data) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = data;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) dieErrno("epoll_ctl");
  }

  void acceptAll(int listener) {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto* connection = new Connection{fd};
      add(fd, reinterpret_cast<std::uintptr_t>(connection));
    }
  }

  void readSome(Connection* c) {
    for (;;) {
      const auto n = read(c->fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EAGAIN) return;
      if (n > 0) {
        const std::size_t got = std::size_t(n);
        if (c->seen + got > payload_.size() ||
            std::memcmp(buffer_.data(), payload_.data() + c->seen, got) != 0) {
          c->same = false;
        }
        c->seen += got;
        continue;
      }
      const bool right = n == 0 && c->same && c->seen == payload_.size();
      close(c->fd);  // also takes it out of the epoll set
      delete c;
      if (!right) wrong_.fetch_add(1, std::memory_order_relaxed);
      finished_.fetch_add(1, std::memory_order_release);
      return;
    }
  }

  void serve() {
    epoll_event events[64];
    while (!stop_) {
      const int n = epoll_wait(epoll_, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        const auto data = events[i].data.u64;
        if (data == kListener) {
          for (const int fd : listeners_) acceptAll(fd);
        } else {
          readSome(reinterpret_cast<Connection*>(static_cast<std::uintptr_t>(data)));
        }
      }
    }
  }

  std::string payload_;
  int epoll_ = -1;
  std::vector<int> listeners_;
  std::vector<std::uint16_t> ports_;
  std::array<char, 65536> buffer_{};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint64_t> wrong_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Per job what a delivery must do at the least, to the printers in turn.
void floorJobs(const Printers& printers, std::size_t printerCount, std::size_t count,
               std::string_view payload) {
  char drain[4096];
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(printers.port(i % printerCount));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      dieErrno("floor: connect");
    }
    writeAll(fd, payload);
    shutdown(fd, SHUT_WR);
    while (read(fd, drain, sizeof drain) > 0) {
    }
    close(fd);
  }
}

std::string frame(std::string_view text) {
  std::string out;
  out.push_back(char(0x81));  // a final text frame, unmasked as a server sends it
  if (text.size() < 126) {
    out.push_back(char(text.size()));
  } else if (text.size() < 65536) {
    out.push_back(char(126));
    out.push_back(char(text.size() >> 8));
    out.push_back(char(text.size() & 0xff));
  } else {
    out.push_back(char(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char(text.size() >> shift));
  }
  out.append(text);
  return out;
}

std::string jobMessage(std::uint16_t port, std::string_view payload) {
  return R"({"printer_ip": "127.0.0.1", "printer_port": )" + std::to_string(port) +
         R"(, "data_base64": ")" + tovarek::encodeBase64(payload) + "\"}";
}

// One agent process with its own back-end connection.
class Agent {
 public:
  // The binary's path is taken as it is given, from this process's folder.
  explicit Agent(const std::string& binary) : binary_(fs::absolute(binary).string()) {
    std::uint16_t port = 0;
    const int listener = listenLoopback(port, 4);
    folder_ = fs::temp_directory_path() /
              ("tovarek-small-jobs-" + std::to_string(getpid()) + "-" + std::to_string(port));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "config.json")
        << R"({"backend_url": "ws://127.0.0.1:)" << port
        << R"(/agent", "tenant_id": "bench", "jwt_token": "bench-token"})";
    pid_ = fork();
    if (pid_ < 0) dieErrno("fork");
    if (pid_ == 0) {
      if (chdir(folder_.c_str()) != 0) _exit(127);
      const int log = open((folder_ / "agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(log, 2);
      for (const char* name : {"AGENT_BACKEND_URL", "AGENT_TENANT_ID", "AGENT_JWT_TOKEN",
                               "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
        unsetenv(name);
      }
      execl(binary_.c_str(), binary_.c_str(), "-http", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 30000) != 1) die("the agent " + binary_ + " did not connect within 30 s");
    socket_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (socket_ < 0) dieErrno("accept from the agent");
    answerOpening();
    // Whatever the agent sends (its pings) is read and dropped.
    drain_ = std::thread([fd = socket_] {
      char bytes[4096];
      while (read(fd, bytes, sizeof bytes) > 0) {
      }
    });
  }

  ~Agent() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    shutdown(socket_, SHUT_RDWR);
    drain_.join();
    close(socket_);
    fs::remove_all(folder_);
  }

  const std::string& binary() const { return binary_; }

  // The frames are written on a thread of their own: the agent stops reading while its waiting
  // jobs are at their bound.
  std::thread send(const std::string& frames) const {
    return std::thread([fd = socket_, &frames] { writeAll(fd, frames); });
  }

  // The time the agent's threads have been on a CPU, user and system together: what its rusage
  // tells as utime + stime, to the nanosecond rather than the clock tick.
  double cpuSeconds() const {
    double total = 0;
    const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "schedstat");
      unsigned long long ns = 0;
      if (stat >> ns) total += double(ns) / 1e9;
    }
    return total;
  }

  // How often its threads have gone to sleep and been woken: the wake-ups a job costs.
  double wakeUps() const {
    double total = 0;
    const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stod(line.substr(24));
      }
    }
    return total;
  }

  // Lines in the log that tell of a failure.
  std::size_t failures() const {
    std::ifstream log(folder_ / "agent.log");
    std::string line;
    std::size_t count = 0;
    while (std::getline(log, line)) count += line.find("失败") != std::string::npos;
    return count;
  }

  bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  void answerOpening() {
    std::string request;
    char bytes[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = read(socket_, bytes, sizeof bytes);
      if (n <= 0) die("the agent's opening request did not come");
      request.append(bytes, std::size_t(n));
    }
    std::string lower = request;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const auto at = lower.find("sec-websocket-key:");
    if (at == std::string::npos) die("no Sec-WebSocket-Key in the agent's opening");
    auto begin = at + std::strlen("sec-websocket-key:");
    while (request[begin] == ' ') ++begin;
    const auto key = request.substr(begin, request.find("\r\n", begin) - begin);
    const auto digest = tovarek::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    writeAll(socket_,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 tovarek::encodeBase64(std::span<const std::uint8_t>(digest)) + "\r\n\r\n");
  }

  std::string binary_;
  fs::path folder_;
  pid_t pid_ = -1;
  int socket_ = -1;
  std::thread drain_;
};

void waitFinished(const Printers& printers, std::uint64_t target, const Agent* agent) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (printers.finished() < target) {
    if (Clock::now() > deadline) die("timed out waiting for the jobs at the printers");
    if (agent && !agent->alive()) die("the agent " + agent->binary() + " ended");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string list(const std::vector<double>& values, const char* format) {
  std::string out;
  char text[32];
  for (const double v : values) {
    std::snprintf(text, sizeof text, format, v);
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

std::vector<int> parseCounts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) counts.push_back(std::stoi(item));
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  std::vector<int> printerCounts{1, 4, 16};
  std::size_t jobs = 5000, rounds = 3, size = 1024, warmup = 500;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) die("usage: see the head of bench/agent_small_jobs.cpp");
    const std::string value = argv[++i];
    if (flag == "--agent")
      binaries.push_back(value);
    else if (flag == "--printers")
      printerCounts = parseCounts(value);
    else if (flag == "--jobs")
      jobs = std::stoul(value);
    else if (flag == "--rounds")
      rounds = std::stoul(value);
    else if (flag == "--size")
      size = std::stoul(value);
    else if (flag == "--warmup")
      warmup = std::stoul(value);
    else
      die("unknown flag " + flag);
  }
  if (binaries.empty()) die("give at least one --agent");
  signal(SIGPIPE, SIG_IGN);

  std::string payload(size, '\0');
  std::mt19937 random(7);
  for (auto& c : payload) c = char(random());

  const int most = *std::max_element(printerCounts.begin(), printerCounts.end());
  Printers printers(most, payload);
  std::vector<std::unique_ptr<Agent>> agents;
  for (const auto& binary : binaries) agents.push_back(std::make_unique<Agent>(binary));

  double load[3] = {};
  getloadavg(load, 3);
  std::printf(
      "small jobs: %zu-byte jobs, %zu per round, %zu rounds, %u CPUs, load %.2f %.2f %.2f\n", size,
      jobs, rounds, std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  std::printf(
      "  rate from the first frame written to the last connection ended at the printers;\n"
      "  share: of the floor in the same round; CPU: the agent's utime + stime per job;\n"
      "  wake-ups: how often the agent's threads slept and were woken, per job\n");

  for (const int count : printerCounts) {
    // Jobs go round the first `count` printers.
    std::string frames, warmupFrames;
    for (std::size_t i = 0; i < jobs; ++i)
      frames += frame(jobMessage(printers.port(i % count), payload));
    for (std::size_t i = 0; i < warmup; ++i)
      warmupFrames += frame(jobMessage(printers.port(i % count), payload));

    const auto run = [&](Agent& agent, const std::string& what, std::size_t n) {
      const auto first = printers.finished();
      const double cpu = agent.cpuSeconds();
      const double wakeUps = agent.wakeUps();
      const auto started = Clock::now();
      auto sender = agent.send(what);
      waitFinished(printers, first + n, &agent);
      const std::chrono::duration<double> elapsed = Clock::now() - started;
      sender.join();
      return std::tuple{double(n) / elapsed.count(), (agent.cpuSeconds() - cpu) / double(n),
                        (agent.wakeUps() - wakeUps) / double(n)};
    };

    for (auto& agent : agents) run(*agent, warmupFrames, warmup);
    std::vector<double> floorRates, floorCpus;
    std::vector<std::vector<double>> rates(agents.size()), shares(agents.size()),
        cpus(agents.size()), wakeUps(agents.size());
    for (std::size_t r = 0; r < rounds; ++r) {
      const auto first = printers.finished();
      const double cpu = ownCpuSeconds();
      const auto started = Clock::now();
      // The floor's printers are taken in the same turn as the agents'.
      floorJobs(printers, std::size_t(count), jobs, payload);
      waitFinished(printers, first + jobs, nullptr);
      const std::chrono::duration<double> elapsed = Clock::now() - started;
      floorRates.push_back(double(jobs) / elapsed.count());
      floorCpus.push_back((ownCpuSeconds() - cpu) / double(jobs) * 1e6);
      for (std::size_t k = 0; k < agents.size(); ++k) {
        const auto a = (k + r) % agents.size();
        const auto [rate, cpu, wakes] = run(*agents[a], frames, jobs);
        rates[a].push_back(rate);
        wakeUps[a].push_back(wakes);
        shares[a].push_back(rate / floorRates.back());
        cpus[a].push_back(cpu * 1e6);
      }
    }
    std::printf("%d printer(s):\n", count);
    std::printf(
        "  floor: median %.0f jobs/s, CPU %.0f us/job with its printers; rounds %s / %s us\n",
        median(floorRates), median(floorCpus), list(floorRates, "%.0f").c_str(),
        list(floorCpus, "%.0f").c_str());
    for (std::size_t a = 0; a < agents.size(); ++a) {
      std::printf(
          "  %s: median %.0f jobs/s, %.2f of the floor, CPU %.0f us/job, %.2f "
          "wake-ups/job; rounds %s / %s / %s us / %s\n",
          agents[a]->binary().c_str(), median(rates[a]), median(shares[a]), median(cpus[a]),
          median(wakeUps[a]), list(rates[a], "%.0f").c_str(), list(shares[a], "%.2f").c_str(),
          list(cpus[a], "%.0f").c_str(), list(wakeUps[a], "%.2f").c_str());
    }
    std::fflush(stdout);
  }

  int status = 0;
  for (const auto& agent : agents) {
    if (const auto failed = agent->failures()) {
      std::printf("%s logged %zu failure line(s)\n", agent->binary().c_str(), failed);
      status = 1;
    }
  }
  if (const auto wrong = printers.wrong()) {
    std::printf("%llu job(s) reached the printers altered\n", (unsigned long long)wrong);
    status = 1;
  }
  return status;
}

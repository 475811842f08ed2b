// The floor under dravo's cost per candle: a process that does only what one
// candle needs on the wire, straight on epoll, one timerfd and non-blocking
// sockets. Per candle: the post of a ready-made record to the collector on a
// kept connection and its answer; SET + GETSET + EXPIRE in one write, and
// once their replies are in, ZADD + PUBLISH in one write and their replies
// (the bytes dravo sends); five diagnostic lines to standard output in one
// write. bench/candle_floor.sh builds, runs and measures it.
//
//   candle_floor paced|staggered|back-to-back|timer REDIS_PORT SINK_PORT [CANDLES]
//
// paced waits for a 50 ms tick before each candle, as dravo's shipper does,
// and then for each of the candle's answers; staggered is paced with each
// candle's steps spread over three ticks, so that no answer is waited for;
// back-to-back starts the next candle as soon as one has ended; timer only
// sleeps and wakes on the 50 ms tick (the bare cost of the pace).
//
// The measuring script reads the figures from /proc while the process
// sleeps: after connecting and a few warm-up candles it says "ready" on
// standard error and waits for a line on standard input; after CANDLES
// candles it says "done" and waits for standard input to close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kWarmUpCandles = 5;
constexpr long kPaceNanos = 50'000'000;

// `error` is the errno of a failed call, or 0 for an answer that is not the one expected.
[[noreturn]] void Fail(std::string_view what, int error = errno) {
  std::fprintf(stderr, "candle_floor: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               error ? std::strerror(error) : "unexpected");
  std::exit(1);
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Fail("connect");
  }
  // As dravo's Redis client and curl do: small writes go out at once.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) Fail("O_NONBLOCK");
  return fd;
}

// The unified request protocol, as dravo's encoder writes it.
std::string Command(std::initializer_list<std::string_view> args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (std::string_view arg : args) {
    out += "$" + std::to_string(arg.size()) + "\r\n";
    out.append(arg);
    out += "\r\n";
  }
  return out;
}

// The two Redis writes of one candle; each candle has keys of its own, so
// that GETSET finds no marker and every candle goes on to ZADD and PUBLISH.
struct CandleCommands {
  std::string store;    // SET, GETSET, EXPIRE
  std::string publish;  // ZADD, PUBLISH
};

CandleCommands CommandsFor(long long ts) {
  const std::string t = std::to_string(ts);
  const std::string key = "candle5m|ETH-USDT|ts:" + t;
  const std::string marker = key + "|refer";
  const std::string row = "[\"" + t +
                          "\",\"3278\",\"3282.1\",\"3276.3\",\"3279.4\",\"17.8868\",\"58645.66\","
                          "\"58645.66\",\"0\"]";
  const std::string record =
      "{\"_id\":\"e9ee4a8208a86d393ecebb6\",\"InstId\":\"ETH-USDT\",\"Period\":\"5m\",\"Data\":" +
      row +
      ",\"From\":\"rest\",\"Timestamp\":\"0001-01-01T00:00:00Z\",\"Open\":0,\"High\":0,\"Low\":0,"
      "\"Close\":0,\"VolCcy\":0,\"Confirm\":false}";
  return {Command({"SET", key, row, "EX", "13380"}) + Command({"GETSET", marker, "1"}) +
              Command({"EXPIRE", marker, "13380"}),
          Command({"ZADD", "candle5m|ETH-USDT|sortedSet", t, key}) +
              Command({"PUBLISH", "allCandles|publish-demoEnv", record})};
}

std::string PostFor(int sink_port) {
  const std::string body =
      "{\"_id\":\"e9ee4a8208a86d393ecebb6\",\"InstId\":\"ETH-USDT\",\"Period\":\"5m\",\"Data\":"
      "null,"
      "\"From\":\"rest\",\"Timestamp\":\"2026-12-21T17:25:00Z\",\"Open\":3278,\"High\":3282.1,"
      "\"Low\":3276.3,\"Close\":3279.4,\"VolCcy\":58645.66,\"Confirm\":false}";
  return "POST /vembrel.log.candle.5m HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sink_port) +
         "\r\nUser-Agent: dravo/1.0\r\nAccept-Encoding: deflate, gzip, br, zstd\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answers, byte for byte: a fresh marker (nil from GETSET), nobody
// subscribed to the channel, and log-sink's reply to a good post.
constexpr std::string_view kStoreReplies = "+OK\r\n$-1\r\n:1\r\n";
constexpr std::string_view kPublishReplies = ":1\r\n:0\r\n";
constexpr std::string_view kPostAnswer =
    "HTTP/1.1 201 Created\r\nserver: Fluent Bit\r\nx-http-engine: Monkey heritage\r\n"
    "content-length: 0\r\n\r\n";

constexpr std::string_view kLines =
    "setToKey: candle5m|ETH-USDT|ts:1797873900000 ts:  price:  3278.711675649082 from: rest\n"
    "start writelog: vembrel.log.candle.5m e9ee4a8208a86d393ecebb6\n"
    "requested, response: http://127.0.0.1:42461/vembrel.log.candle.5m "
    "{\"_id\":\"e9ee4a8208a86d393ecebb6\",\"InstId\":\"ETH-USDT\",\"Period\":\"5m\",\"Data\":null,"
    "\"From\":\"rest\",\"Timestamp\":\"2026-12-21T17:25:00Z\",\"Open\":3278,\"High\":3282.1,"
    "\"Low\":3276.3,\"Close\":3279.4,\"VolCcy\":58645.66,\"Confirm\":false} &{201 Created 201 "
    "HTTP/1.1}\n"
    "sortedSet added to redis: 1 candle5m|ETH-USDT|ts:1797873900000\n"
    "ncd:  &{a1d36a8fc3f91f483b2836a ETH-USDT 5m [] rest 2026-12-21 17:20:00 +0000 UTC 3270.6 "
    "3287.1 3262 3278 145628.35 true}\n";

void WriteAll(int fd, std::string_view bytes) {
  // Loopback buffers take a few hundred bytes whole; a short write is a fault here.
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    Fail("send");
  }
}

// True once `in` holds `expected` (which is then dropped); a different answer ends the run.
bool Took(std::string& in, std::string_view expected) {
  if (in.size() < expected.size()) {
    if (expected.substr(0, in.size()) != in) Fail("answer: " + in, 0);
    return false;
  }
  if (std::string_view(in).substr(0, expected.size()) != expected) Fail("answer: " + in, 0);
  in.erase(0, expected.size());
  return true;
}

class Loop {
 public:
  // With `answers_wake` false the sockets stay out of the epoll set, so that
  // only the timer ends a sleep; their answers are then read when needed.
  Loop(int redis, int sink, bool paced, bool answers_wake)
      : redis_(redis), sink_(sink), answers_wake_(answers_wake) {
    epoll_ = epoll_create1(0);
    for (int fd : {redis_, sink_}) {
      if (fd >= 0 && answers_wake_) Watch(fd, EPOLLIN);
    }
    if (paced) {
      // Periodic, so it is never re-armed by us; the kernel starts its next
      // period when the expiry is read, so each tick costs a read.
      timer_ = timerfd_create(CLOCK_MONOTONIC, 0);
      const itimerspec every{{0, kPaceNanos}, {0, kPaceNanos}};
      if (timer_ < 0 || timerfd_settime(timer_, 0, &every, nullptr) != 0) Fail("timerfd");
      Watch(timer_, EPOLLIN);
    }
  }

  void WaitTick() {
    while (!ticked_) Poll();
    ticked_ = false;
  }

  void ServeCandle(const CandleCommands& commands, std::string_view post) {
    WriteAll(redis_, commands.store);
    WriteAll(sink_, post);
    bool stored = false, published = false, answered = false;
    while (!(published && answered)) {
      Poll();
      answered = answered || Took(sink_in_, kPostAnswer);
      if (!stored && Took(redis_in_, kStoreReplies)) {
        stored = true;
        WriteAll(redis_, commands.publish);
      }
      published = stored && (published || Took(redis_in_, kPublishReplies));
    }
    WriteLines();
  }

  // Carries each candle's later steps to the next ticks, which find its
  // replies already in, so that the process sleeps only on the timer. A
  // candle's ZADD and PUBLISH still come after its own SET, GETSET and EXPIRE
  // and before the next candle's, in the same write: each connection sees the
  // same commands in the same order. Two more ticks end the last candles.
  void ServeStaggered(const std::vector<CandleCommands>& commands, int first, int count,
                      std::string_view post) {
    for (int tick = 0; tick < count + 2; ++tick) {
      WaitTick();
      const int k = first + tick;
      if (tick >= 2) {
        Await(redis_, kPublishReplies);
        WriteLines();
      }
      std::string redis_out;
      if (tick >= 1 && tick <= count) {
        Await(redis_, kStoreReplies);
        Await(sink_, kPostAnswer);
        redis_out = commands[k - 1].publish;
      }
      if (tick < count) redis_out += commands[k].store;
      if (!redis_out.empty()) WriteAll(redis_, redis_out);
      if (tick < count) WriteAll(sink_, post);
    }
  }

  long long polls() const { return polls_; }

 private:
  void Watch(int fd, uint32_t events) {
    epoll_event event{events, {.fd = fd}};
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) Fail("epoll_ctl");
  }

  // An answer that is not in yet (rare: it had a whole tick) is waited for with poll(2).
  void Await(int fd, std::string_view expected) {
    while (!Took(Input(fd), expected)) {
      if (Receive(fd)) continue;
      pollfd one{fd, POLLIN, 0};
      if (poll(&one, 1, -1) != 1) Fail("poll");
      ++polls_;
    }
  }

  std::string& Input(int fd) { return fd == redis_ ? redis_in_ : sink_in_; }

  // False when nothing is waiting on the socket.
  bool Receive(int fd) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) Fail("recv", n == 0 ? 0 : errno);
    Input(fd).append(buffer, static_cast<size_t>(n));
    return true;
  }

  static void WriteLines() {
    if (write(STDOUT_FILENO, kLines.data(), kLines.size()) != static_cast<ssize_t>(kLines.size())) {
      Fail("write");
    }
  }

  // One wait, then one read from each socket that has something.
  void Poll() {
    epoll_event events[3];
    const int ready = epoll_wait(epoll_, events, 3, -1);
    if (ready < 0) Fail("epoll_wait");
    ++polls_;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == timer_) {
        uint64_t expiries;
        if (read(timer_, &expiries, sizeof expiries) != sizeof expiries) Fail("timerfd read");
        ticked_ = true;
        continue;
      }
      Receive(fd);
    }
  }

  int epoll_ = -1, timer_ = -1, redis_, sink_;
  bool answers_wake_, ticked_ = false;
  long long polls_ = 0;
  std::string redis_in_, sink_in_;
};

void WaitForLine(bool until_closed) {
  char c;
  ssize_t n;
  while ((n = read(STDIN_FILENO, &c, 1)) == 1) {
    if (c == '\n' && !until_closed) return;
  }
  if (!until_closed) Fail("standard input closed before the start");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 3 ? argv[1] : "";
  if (mode != "paced" && mode != "staggered" && mode != "back-to-back" && mode != "timer") {
    std::fprintf(stderr,
                 "usage: candle_floor paced|staggered|back-to-back|timer REDIS_PORT SINK_PORT "
                 "[CANDLES]\n");
    return 2;
  }
  const int redis_port = std::atoi(argv[2]), sink_port = std::atoi(argv[3]);
  const int candles = argc > 4 ? std::atoi(argv[4]) : 600;
  // The timer alone holds no connection: an idle one would be closed by the collector.
  const bool timer_only = mode == "timer";
  const int redis = timer_only ? -1 : ConnectLoopback(redis_port);
  const int sink = timer_only ? -1 : ConnectLoopback(sink_port);
  const std::string post = PostFor(sink_port);
  // Candle timestamps five minutes apart, like the rows of one answer.
  std::vector<CandleCommands> commands;
  for (int i = 0; i < kWarmUpCandles + candles; ++i) {
    commands.push_back(CommandsFor(1797873900000LL + 300000LL * i));
  }

  Loop loop(redis, sink, mode != "back-to-back", mode != "staggered");
  auto serve = [&](int first, int count) {
    if (mode == "staggered") return loop.ServeStaggered(commands, first, count, post);
    for (int i = first; i < first + count; ++i) {
      if (mode != "back-to-back") loop.WaitTick();
      if (!timer_only) loop.ServeCandle(commands[i], post);
    }
  };
  if (!timer_only) serve(0, kWarmUpCandles);
  std::fprintf(stderr, "ready\n");
  WaitForLine(false);
  const long long polls_before = loop.polls();
  serve(kWarmUpCandles, candles);
  std::fprintf(stderr, "done %d epoll_waits %lld\n", candles, loop.polls() - polls_before);
  WaitForLine(true);
  return 0;
}

// Asking the sentinels for the master and watching them for its moves.
#include "redis/sentinel.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <map>

#include "redis/connection.h"

namespace dravo::redis {

namespace {

using namespace std::chrono_literals;

// A watch that lost its sentinel tries the next one after this pause.
constexpr auto kWatchRetryPause = 1s;
constexpr std::string_view kSwitchMaster = "+switch-master";
// "<master> <old ip> <old port> <new ip> <new port>": host names are short.
constexpr uint64_t kMaxSwitchMessageBytes = 4096;
// A host and a port, or nil for a master the sentinel does not know.
ReplyShape MasterAddressReply() {
  // Two payloads of 1024 bytes come to 2048, so the 4096 for the whole reply leaves room for its
  // headers. `BulkArrayReply` lets only the elements be nil; a reply that is itself nil has to be
  // admitted here.
  ReplyShape shape = BulkArrayReply(2, 1024, 4096);
  shape.kinds |= kNilKind;
  return shape;
}

std::function<void(std::string_view, bool)>& Announcer() {
  static std::function<void(std::string_view, bool)> announce;
  return announce;
}

// The masters announced so far, by group name: every client of the process
// follows the same master, and one line says so.
std::map<std::string, std::string, std::less<>>& Announced() {
  static std::map<std::string, std::string, std::less<>> announced;
  return announced;
}

// An empty `last` means the group was not announced before, since `operator[]` inserts an empty
// string on first use. A second locator learning the same address returns at the comparison, which
// keeps it to one line per process.
void Announce(const std::string& master, const std::string& address, std::string_view source) {
  std::string& last = Announced()[master];
  if (last == address) return;
  const bool moved = !last.empty();
  std::string line = "redis: following master " + master + " at " + address;
  line += last.empty() ? " (named by " + std::string(source) + ")"
                       : " now, moved from " + last + " (told by " + std::string(source) + ")";
  // `last` refers into the map, so it is overwritten only after the line has quoted the old
  // address. It is stored even when no announcer is set.
  last = address;
  if (Announcer()) Announcer()(line, moved);
}

std::string Text(const redisReply& r) { return std::string(r.str, r.len); }

bool IsText(const redisReply& r) {
  return r.type == REDIS_REPLY_STRING || r.type == REDIS_REPLY_STATUS;
}

// An IPv6 host gets brackets, so its own colons can't be mistaken for the one before the port:
// "::1" and "6379" give "[::1]:6379".
std::string JoinHostPort(std::string host, std::string_view port) {
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::string(port);
}

// Connects to a sentinel and subscribes to +switch-master; the confirmation
// has been read when it returns without an error.
Task<Err> Subscribe(Transport& transport, ReplyReader& reader, std::vector<char>& buffer,
                    const std::string& sentinel, const SentinelSettings& settings) {
  if (Err err = co_await transport.Connect(sentinel)) co_return err;
  std::string bytes;
  int replies = 1;
  if (!settings.password.empty()) {
    bytes += EncodeCommand({"AUTH", settings.password});
    replies++;
  }
  bytes += EncodeCommand({"SUBSCRIBE", std::string(kSwitchMaster)});
  // AUTH and SUBSCRIBE travel in one write, so their shapes are registered beforehand in the same
  // order: one status for AUTH, then the standing push shape for all that follows.
  if (replies > 1) reader.Expect(StatusReply());
  // The confirmation, then every message, has the shape of a push.
  reader.ExpectEvery(PushReply(kMaxSwitchMessageBytes));
  if (auto ec = co_await transport.Write(bytes)) co_return MakeErr("write: " + ec.message());
  // Replies already buffered are taken before more is read. One read may carry messages behind the
  // confirmation; they stay in `reader`, so the caller must go on with the same one.
  while (replies > 0) {
    Parsed next = reader.Next();
    if (next.err) co_return next.err;
    if (next.reply) {
      if (Err refused = DecodeError(*next.reply)) co_return refused;
      replies--;
      continue;
    }
    auto [ec, n] = co_await transport.ReadSome(buffer);
    if (ec) co_return MakeErr("read: " + ec.message());
    reader.Feed(buffer.data(), n);
  }
  co_return std::nullopt;
}

}  // namespace

void SetMasterAnnouncer(std::function<void(std::string_view line, bool moved)> announce) {
  Announcer() = std::move(announce);
}

Result<std::optional<std::string>> DecodeMasterAddress(const redisReply& reply) {
  using R = Result<std::optional<std::string>>;
  if (reply.type == REDIS_REPLY_NIL) return R{std::nullopt, std::nullopt};
  if (reply.type == REDIS_REPLY_ERROR) return R{{}, MakeErr(Text(reply))};
  // The count is checked before the elements are touched, as the short-circuit keeps `element[0]`
  // and `element[1]` from being read in a shorter array.
  if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 || !IsText(*reply.element[0]) ||
      !IsText(*reply.element[1])) {
    return R{{}, MakeErr("redis: unexpected answer to SENTINEL get-master-addr-by-name")};
  }
  return R{JoinHostPort(Text(*reply.element[0]), Text(*reply.element[1])), std::nullopt};
}

std::optional<std::string> SwitchedAddress(std::string_view message, std::string_view master) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = message.find(' ', start);
    if (end == std::string_view::npos) end = message.size();
    parts.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() != 5 || parts[0] != master || parts[3].empty() || parts[4].empty()) {
    return std::nullopt;
  }
  return JoinHostPort(std::string(parts[3]), parts[4]);
}

MasterLocator::MasterLocator(SentinelSettings settings) : settings_(std::move(settings)) {}

MasterLocator::~MasterLocator() {
  if (watch_) watch_->Close();
}

Task<Result<std::string>> MasterLocator::Master() {
  auto self = shared_from_this();  // alive while its question is out
  if (asking_) {
    while (asking_) co_await answered_.WaitUntil(std::chrono::steady_clock::now() + 10s);
    if (!known_.empty()) co_return Result<std::string>{known_, std::nullopt};
    co_return Result<std::string>{{}, last_failure_};
  }
  if (!known_.empty()) co_return Result<std::string>{known_, std::nullopt};
  // Set before the first suspension below, so a caller arriving during the pause or the question
  // waits instead of asking too.
  asking_ = true;
  // Measured from the end of the previous question: if that was 100 ms ago, this one sleeps
  // another 150 ms.
  const auto since = std::chrono::steady_clock::now() - last_ask_;
  if (since < kAskPause) co_await runtime::Sleep(kAskPause - since);
  auto answer = co_await Ask();
  last_ask_ = std::chrono::steady_clock::now();
  // The flag and the failure are settled before the waiters are woken, because they recheck
  // `asking_` and then read `known_` or `last_failure_`.
  asking_ = false;
  if (answer.err) last_failure_ = *answer.err;
  answered_.NotifyAll();
  StartWatch();
  co_return answer;
}

Task<Result<std::string>> MasterLocator::Ask() {
  const std::vector<std::string> question{"SENTINEL", "get-master-addr-by-name", settings_.master};
  const std::string encoded = EncodeCommand(question);
  std::string last_error;
  size_t unknowing = 0;
  for (size_t i = 0; i < settings_.sentinels.size(); i++) {
    // A copy, because the rotation below reorders the list while the name is still needed. An
    // answer at i = 2 turns [a, b, c] into [c, a, b].
    const std::string sentinel = settings_.sentinels[i];
    ConnectionSettings to_sentinel;
    to_sentinel.address = sentinel;
    to_sentinel.password = settings_.password;
    to_sentinel.connect_timeout = settings_.ask_timeout;
    to_sentinel.tls = settings_.tls;
    auto connection = Connection::Open(std::move(to_sentinel));
    Parsed answer = co_await connection->Call(encoded, MasterAddressReply(), settings_.ask_timeout);
    connection->Close();
    Result<std::optional<std::string>> address;
    if (answer.err) {
      address.err = answer.err;
    } else {
      address = DecodeMasterAddress(*answer.reply);
    }
    if (address.err) {
      last_error = sentinel + ": " + address.err->message;
      continue;
    }
    if (!address.value) {
      unknowing++;
      continue;
    }
    // The sentinel that answered is asked first next time.
    std::rotate(settings_.sentinels.begin(), settings_.sentinels.begin() + i,
                settings_.sentinels.begin() + i + 1);
    // Must come before the return, which moves the address out.
    Learned(*address.value, "sentinel " + sentinel);
    co_return Result<std::string>{std::move(*address.value), std::nullopt};
  }
  // True only if every sentinel answered nil; a single failure leads to the other message, with
  // the last error in it. An empty list also ends here, as 0 equals 0.
  if (unknowing == settings_.sentinels.size()) {
    co_return Result<std::string>{
        {}, MakeErr("redis: the sentinels do not know the master " + settings_.master)};
  }
  co_return Result<std::string>{
      {},
      MakeErr("redis: no sentinel names the master " + settings_.master + " (" + last_error + ")")};
}

// The comparison keeps a late report about the old master from wiping a newer address. `followed_`
// stays, so finding the same master again is no move.
void MasterLocator::Forget(const std::string& address) {
  if (known_ == address) known_.clear();
}

void MasterLocator::OnMove(std::function<void(const std::string& address)> listener) {
  listeners_.push_back(std::move(listener));
}

// After learning A, forgetting it and learning A again, no listener has been called; learning B
// then calls them all with B.
void MasterLocator::Learned(const std::string& address, std::string_view source) {
  known_ = address;
  Announce(settings_.master, address, source);
  if (followed_ == address) return;
  const bool moved = !followed_.empty();
  followed_ = address;
  if (!moved) return;
  // A listener may close connections whose tasks go on at once; the list is
  // only read here.
  for (const auto& listener : listeners_) listener(address);
}

void MasterLocator::StartWatch() {
  // The check for an empty list also protects the modulo in `Watch`.
  if (watching_ || settings_.sentinels.empty()) return;
  watching_ = true;
  // If the task is not accepted, the flag is taken back so that a later `Master()` tries again.
  if (!ConnectionTasks().Spawn(Watch(weak_from_this(), settings_))) watching_ = false;
}

// Takes its own copy of the settings, since the task may outlive the locator and `Ask` reorders
// the locator's list.
Task<void> MasterLocator::Watch(std::weak_ptr<MasterLocator> weak, SentinelSettings settings) {
  std::vector<char> buffer(16 * 1024);
  for (size_t next = 0;; next++) {
    auto transport = std::make_shared<Transport>(settings.tls);
    {
      // The strong pointer lives only in this block; held across the waits below, it would keep
      // the locator from being destroyed. Each round publishes its new transport so the destructor
      // closes the current one.
      auto self = weak.lock();
      if (!self) co_return;
      self->watch_ = transport;
    }
    const std::string sentinel = settings.sentinels[next % settings.sentinels.size()];
    // A sentinel that does not answer in time is left for the next one.
    asio::steady_timer deadline(runtime::Loop());
    deadline.expires_after(settings.ask_timeout);
    deadline.async_wait([transport](boost::system::error_code ec) {
      if (!ec) transport->Close();
    });
    ReplyReader reader;
    Err err = co_await Subscribe(*transport, reader, buffer, sentinel, settings);
    // The deadline covers connecting and subscribing only; afterwards the stream may stay silent
    // for as long as the master does not move.
    deadline.cancel();
    const Transport::Feed feed = [&reader](const char* data, size_t size) {
      reader.Feed(data, size);
    };
    while (!err) {
      Parsed message = reader.Next();
      if (message.err) break;
      if (!message.reply) {
        if (co_await transport->Receive(buffer, feed)) break;
        continue;
      }
      const redisReply& r = *message.reply;
      // A message's third element is its payload; a confirmation has a count there and is passed
      // over.
      if (r.type != REDIS_REPLY_ARRAY || r.elements != 3 || !IsText(*r.element[2])) continue;
      auto moved = SwitchedAddress(Text(*r.element[2]), settings.master);
      auto self = weak.lock();
      if (!self) co_return;
      if (moved) self->Learned(*moved, "sentinel " + sentinel);
    }
    transport->Close();
    if (weak.expired()) co_return;
    co_await runtime::Sleep(kWatchRetryPause);
  }
}

}  // namespace dravo::redis

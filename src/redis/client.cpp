// The commands of the client: their arguments and the decoding of their replies.
#include "redis/client.h"

#include <algorithm>

#include "redis/address.h"
#include "redis/pool.h"
#include "redis/protocol.h"
#include "redis/sentinel.h"
#include "redis/server_url.h"

namespace dravo::redis {

namespace {

template <class T>
using Decoder = Result<T> (*)(const redisReply&);

// The command is queued by the caller (Pool::Send) before these start, so a
// task that queues several commands before awaiting them pipelines them.
template <class T>
Task<Result<T>> Query(Task<Parsed> reply, Decoder<T> decode) {
  Parsed answer = co_await std::move(reply);
  if (answer.err) co_return Result<T>{{}, std::move(answer.err)};
  co_return decode(*answer.reply);
}

Task<Err> Command(Task<Parsed> reply) {
  Parsed answer = co_await std::move(reply);
  if (answer.err) co_return answer.err;
  co_return DecodeError(*answer.reply);
}

Task<Result<std::optional<std::string>>> Move(std::shared_ptr<Pool> pool,
                                              std::vector<std::string> args, ReplyShape shape) {
  Parsed answer = co_await Pool::SendBlocking(std::move(pool), std::move(args), shape);
  if (answer.err) co_return Result<std::optional<std::string>>{{}, std::move(answer.err)};
  co_return DecodeOptionalText(*answer.reply);
}

const char* EndName(End end) { return end == End::kLeft ? "LEFT" : "RIGHT"; }

// Bounds of the replies that are not sized by their command's arguments.
// Texts such as the old value of a marker or an instrument name are short,
// but another program may have stored anything under a key we read.
constexpr uint64_t kMaxValueBytes = 16 << 20;
constexpr uint64_t kMaxMemberBytes = 64 * 1024;
constexpr uint64_t kMaxMembers = 100000;
constexpr uint64_t kMaxListBytes = 16 << 20;

// Elements a range start..stop can give; a range from the end is bounded by
// kMaxMembers.
uint64_t RangeCount(int64_t start, int64_t stop) {
  if (start < 0 || stop < 0) return kMaxMembers;
  if (stop < start) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(stop - start) + 1, kMaxMembers);
}

ReplyShape ListOf(uint64_t elements, uint64_t max_bulk) {
  // Each element travels with a header of a few bytes.
  const uint64_t bytes = elements * (max_bulk + 32) + 32;
  return BulkArrayReply(elements, max_bulk, std::min<uint64_t>(bytes, kMaxListBytes));
}

}  // namespace

namespace {

// The config a URL or plain address gives, with `password` and `index` where
// the URL names none.
Result<ServerConfig> FromUrl(const std::string& address, std::string password, int64_t index) {
  auto target = ParseServerUrl(address.empty() ? kDefaultAddress : address);
  if (target.err) {
    const std::string scheme = ShownScheme(address);
    return {{},
            MakeErr("redis: the address " + (scheme.empty() ? "" : scheme + "... ") +
                    "cannot be read: " + target.err->message)};
  }
  ServerConfig config;
  config.address = std::move(target.value.address);
  config.user = target.value.user.value_or("");
  config.password = target.value.password.value_or(std::move(password));
  config.index = target.value.index.value_or(index);
  config.tls = target.value.tls;
  return {std::move(config), std::nullopt};
}

}  // namespace

Client::Client(std::string address, std::string password, int64_t index, Timeouts timeouts,
               Naming naming) {
  auto config = FromUrl(address, std::move(password), index);
  if (config.err) {
    *this = Client(std::move(*config.err));
    address_ = ShownScheme(address);
    return;
  }
  *this = Client(std::move(config.value), timeouts, std::move(naming));
}

Client::Client(Error why)
    : pool_(std::make_shared<Pool>(ConnectionSettings{}, Timeouts{}.command, Naming{},
                                   std::move(why))) {}

Client::Client(ServerConfig config, Timeouts timeouts, Naming naming) {
  index_ = config.index;
  ConnectionSettings settings;
  settings.address = config.address;
  settings.user = std::move(config.user);
  settings.password = std::move(config.password);
  settings.index = config.index;
  settings.connect_timeout = timeouts.connect;
  Err unusable;
  std::shared_ptr<asio::ssl::context> tls;
  if (config.tls || (config.sentinel && config.sentinel->tls)) {
    TlsContext made = MakeTlsContext(config.tls_files);
    if (made.failure) unusable = MakeErr("redis: TLS: " + made.failure->message);
    tls = std::move(made.context);
  }
  if (config.tls) settings.tls = tls;
  std::shared_ptr<MasterLocator> locator;
  if (config.sentinel) {
    address_ = "sentinel master " + config.sentinel->master;
    SentinelSettings to_sentinels;
    to_sentinels.sentinels = config.sentinel->sentinels;
    to_sentinels.master = config.sentinel->master;
    to_sentinels.password = config.sentinel->password;
    if (config.sentinel->tls) to_sentinels.tls = tls;
    locator = std::make_shared<MasterLocator>(std::move(to_sentinels));
    settings.master = locator;
  } else {
    address_ = config.address;
  }
  pool_ =
      std::make_shared<Pool>(std::move(settings), timeouts.command, std::move(naming), unusable);
  if (locator) {
    locator->OnMove([weak = std::weak_ptr<Pool>(pool_)](const std::string& moved_to) {
      if (auto pool = weak.lock()) pool->MasterMoved(moved_to);
    });
  }
}

Task<Result<std::string>> Client::Ping() const {
  return Query<std::string>(Pool::Send(pool_, {"PING"}, StatusReply()), DecodeStatus);
}

Task<Result<std::vector<std::string>>> Client::ZRange(std::string key, int64_t start,
                                                      int64_t stop) const {
  return Query<std::vector<std::string>>(
      Pool::Send(pool_, {"ZRANGE", std::move(key), std::to_string(start), std::to_string(stop)},
                 ListOf(RangeCount(start, stop), kMaxMemberBytes)),
      DecodeStrings);
}

Task<Err> Client::LPush(std::string key, std::string value) const {
  return Command(Pool::Send(pool_, {"LPUSH", std::move(key), std::move(value)}, IntegerReply()));
}

Task<Result<std::optional<std::string>>> Client::BLMove(std::string source, std::string destination,
                                                        End from, End to, int64_t timeout_seconds,
                                                        uint64_t max_element_bytes) const {
  return Move(pool_,
              {"BLMOVE", std::move(source), std::move(destination), EndName(from), EndName(to),
               std::to_string(timeout_seconds)},
              BulkReply(max_element_bytes));
}

Task<Err> Client::EndLostBlockingClients() const { return Pool::EndLostBlockingClients(pool_); }

Task<Result<int64_t>> Client::EndClientsOf(std::string instance) const {
  return Pool::EndClientsOf(pool_, std::move(instance));
}

Task<Result<int64_t>> Client::CountClientsOf(std::string instance) const {
  return Pool::CountClientsOf(pool_, std::move(instance));
}

Task<Result<std::vector<std::string>>> Client::LRange(std::string key, int64_t start, int64_t stop,
                                                      uint64_t max_element_bytes) const {
  return Query<std::vector<std::string>>(
      Pool::Send(pool_, {"LRANGE", std::move(key), std::to_string(start), std::to_string(stop)},
                 ListOf(RangeCount(start, stop), max_element_bytes)),
      DecodeStrings);
}

Task<Result<int64_t>> Client::LRem(std::string key, int64_t count, std::string element) const {
  return Query<int64_t>(
      Pool::Send(pool_, {"LREM", std::move(key), std::to_string(count), std::move(element)},
                 IntegerReply()),
      DecodeInteger);
}

Task<Err> Client::Set(std::string key, std::string value, int64_t ex_seconds) const {
  std::vector<std::string> args{"SET", std::move(key), std::move(value)};
  if (ex_seconds != 0) {
    args.push_back("EX");
    args.push_back(std::to_string(ex_seconds));
  }
  return Command(Pool::Send(pool_, args, StatusReply()));
}

Task<Result<std::string>> Client::GetSet(std::string key, std::string value) const {
  return Query<std::string>(
      Pool::Send(pool_, {"GETSET", std::move(key), std::move(value)}, BulkReply(kMaxValueBytes)),
      DecodeText);
}

Task<Err> Client::Expire(std::string key, int64_t seconds) const {
  return Command(
      Pool::Send(pool_, {"EXPIRE", std::move(key), std::to_string(seconds)}, IntegerReply()));
}

Task<Result<int64_t>> Client::ZAdd(std::string key, double score, std::string member) const {
  return Query<int64_t>(
      Pool::Send(pool_, {"ZADD", std::move(key), FormatScore(score), std::move(member)},
                 IntegerReply()),
      DecodeInteger);
}

Task<Err> Client::Publish(std::string channel, std::string message) const {
  return Command(
      Pool::Send(pool_, {"PUBLISH", std::move(channel), std::move(message)}, IntegerReply()));
}

Task<Result<int64_t>> Client::LLen(std::string key) const {
  return Query<int64_t>(Pool::Send(pool_, {"LLEN", std::move(key)}, IntegerReply()), DecodeInteger);
}

Task<Result<bool>> Client::SetIfAbsent(std::string key, std::string value,
                                       std::chrono::milliseconds ttl) const {
  return Query<bool>(
      Pool::Send(pool_,
                 {"SET", std::move(key), std::move(value), "NX", "PX", std::to_string(ttl.count())},
                 StatusOrNilReply()),
      DecodeSetIfAbsent);
}

Task<Result<int64_t>> Client::EvalInteger(std::string script, std::vector<std::string> keys,
                                          std::vector<std::string> args) const {
  std::vector<std::string> command{"EVAL", std::move(script), std::to_string(keys.size())};
  for (auto& key : keys) command.push_back(std::move(key));
  for (auto& arg : args) command.push_back(std::move(arg));
  return Query<int64_t>(Pool::Send(pool_, command, IntegerReply()), DecodeInteger);
}

Task<Result<std::vector<int64_t>>> Client::EvalIntegers(std::string script,
                                                        std::vector<std::string> keys,
                                                        std::vector<std::string> args,
                                                        uint64_t max_elements) const {
  std::vector<std::string> command{"EVAL", std::move(script), std::to_string(keys.size())};
  for (auto& key : keys) command.push_back(std::move(key));
  for (auto& arg : args) command.push_back(std::move(arg));
  return Query<std::vector<int64_t>>(Pool::Send(pool_, command, IntegerArrayReply(max_elements)),
                                     DecodeIntegers);
}

Task<Result<std::vector<std::string>>> Client::SMembers(std::string key) const {
  return Query<std::vector<std::string>>(
      Pool::Send(pool_, {"SMEMBERS", std::move(key)}, ListOf(kMaxMembers, kMaxMemberBytes)),
      DecodeStrings);
}

}  // namespace dravo::redis

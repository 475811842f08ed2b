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

// A plain function that turns a reply into its value or an error. It gets the reply by reference
// and must copy what it keeps, as the reply ends with the coroutine that awaited it.
template <class T>
using Decoder = Result<T> (*)(const redisReply&);

// The command is queued by the caller (Pool::Send) before these start, so a
// task that queues several commands before awaiting them pipelines them.
template <class T>
Task<Result<T>> Query(Pool::Queued queued, Decoder<T> decode) {
  Parsed answer = co_await std::move(queued.reply);
  // Settle has to see the outcome before the next line moves the error out of the answer.
  queued.Settle(answer);
  if (answer.err) co_return Result<T>{{}, std::move(answer.err)};
  co_return decode(*answer.reply);
}

// For commands whose value nobody needs: the reply is looked at only for an error, so the new
// length from LPUSH or the receiver count from PUBLISH is dropped.
Task<Err> Command(Pool::Queued queued) {
  Parsed answer = co_await std::move(queued.reply);
  queued.Settle(answer);
  if (answer.err) co_return answer.err;
  co_return DecodeError(*answer.reply);
}

// A blocking command would hold up everything queued behind it on a shared connection, so this
// goes through SendBlocking instead of Send. The pool and the written command are taken by value:
// they live in the coroutine's frame, whatever happens to the client or the caller's strings
// during the wait.
Task<Result<std::optional<std::string>>> Move(std::shared_ptr<Pool> pool, std::string command,
                                              ReplyShape shape) {
  Parsed answer = co_await Pool::SendBlocking(std::move(pool), "BLMOVE", std::move(command), shape);
  if (answer.err) co_return Result<std::optional<std::string>>{{}, std::move(answer.err)};
  co_return DecodeOptionalText(*answer.reply);
}

std::size_t ArgRoom(std::string_view arg) { return arg.size(); }
// The longest int64_t in decimal, -9223372036854775808, has 20 characters.
std::size_t ArgRoom(int64_t) { return 20; }

// The wire form of a command: its name, then its other arguments.
template <class... A>
std::string Written(std::string_view name, const A&... args) {
  // The count includes the name, as the wire format announces it ahead of the arguments. EXPIRE
  // with the key "k" and 60 seconds makes 3 arguments and room for 6 + 1 + 20 = 27 bytes.
  CommandWriter command(1 + sizeof...(args), (name.size() + ... + ArgRoom(args)));
  command.Arg(name);
  (command.Arg(args), ...);
  return command.Take();
}

// Queues the command on the shared connection now.
template <class... A>
Pool::Queued Send(const std::shared_ptr<Pool>& pool, const ReplyShape& shape, std::string_view name,
                  const A&... args) {
  // The arguments are copied into the command's text before this returns, so the views passed to
  // the client's methods need to last only for the call, not until the reply.
  return Pool::Send(pool, name, Written(name, args...), shape);
}

// EVAL script with its keys and arguments.
std::string WrittenEval(std::string_view script, const std::vector<std::string>& keys,
                        const std::vector<std::string>& args) {
  // The 20 spare bytes are for the command's name and the number of keys.
  std::size_t room = script.size() + 20;
  for (const auto& key : keys) room += key.size();
  for (const auto& arg : args) room += arg.size();
  // The three are EVAL, the script and the number of keys. Two keys and one argument make 6: EVAL,
  // script, 2, key, key, argument. The server needs that number to tell the keys from the
  // arguments.
  CommandWriter command(3 + keys.size() + args.size(), room);
  command.Arg("EVAL").Arg(script).Arg(static_cast<int64_t>(keys.size()));
  for (const auto& key : keys) command.Arg(key);
  for (const auto& arg : args) command.Arg(arg);
  return command.Take();
}

const char* EndName(End end) { return end == End::kLeft ? "LEFT" : "RIGHT"; }

// Bounds of the replies that are not sized by their command's arguments.
// Texts such as the old value of a marker or an instrument name are short,
// but another program may have stored anything under a key we read.
constexpr uint64_t kMaxValueBytes = 16 << 20;
constexpr uint64_t kMaxMemberBytes = 64 * 1024;
constexpr uint64_t kMaxMembers = 100000;
// Bounds a whole list reply, however many elements it may have, so the limits per element and per
// count cannot multiply into gigabytes.
constexpr uint64_t kMaxListBytes = 16 << 20;

// Elements a range start..stop can give; a range from the end is bounded by
// kMaxMembers.
uint64_t RangeCount(int64_t start, int64_t stop) {
  // A negative index counts from the end of the list, whose length is not known here.
  if (start < 0 || stop < 0) return kMaxMembers;
  if (stop < start) return 0;
  // Both ends are included, so 0..9 gives 10. The one is added after the cast to unsigned, so that
  // 0 up to the largest int64_t does not overflow.
  return std::min<uint64_t>(static_cast<uint64_t>(stop - start) + 1, kMaxMembers);
}

ReplyShape ListOf(uint64_t elements, uint64_t max_bulk) {
  // Each element travels with a header of a few bytes.
  const uint64_t bytes = elements * (max_bulk + 32) + 32;
  // Ten elements of up to 65536 bytes give 10 * 65568 + 32 = 655712 bytes; 100000 of them would
  // give over 6 GB and are cut to kMaxListBytes.
  return BulkArrayReply(elements, max_bulk, std::min<uint64_t>(bytes, kMaxListBytes));
}

}  // namespace

namespace {

// The config a URL or plain address gives, with `password` and `index` where
// the URL names none.
Result<ServerConfig> FromUrl(const std::string& address, std::string password, int64_t index) {
  auto target = ParseServerUrl(address.empty() ? kDefaultAddress : address);
  if (target.err) {
    // The message carries only what ShownScheme gives, not the address itself, which may hold a
    // password.
    const std::string scheme = ShownScheme(address);
    return {{},
            MakeErr("redis: the address " + (scheme.empty() ? "" : scheme + "... ") +
                    "cannot be read: " + target.err->message)};
  }
  ServerConfig config;
  config.address = std::move(target.value.address);
  config.user = target.value.user.value_or("");
  // What the URL names wins over the constructor's arguments; the password and index passed in
  // count only where the URL has none.
  config.password = target.value.password.value_or(std::move(password));
  config.index = target.value.index.value_or(index);
  config.tls = target.value.tls;
  return {std::move(config), std::nullopt};
}

}  // namespace

// An unreadable address does not throw: the client is built from the error instead, and the error
// travels in its pool.
Client::Client(std::string address, std::string password, int64_t index, Timeouts timeouts,
               Naming naming) {
  auto config = FromUrl(address, std::move(password), index);
  if (config.err) {
    *this = Client(std::move(*config.err));
    // Must follow the assignment, which replaces every member, address_ included.
    address_ = ShownScheme(address);
    return;
  }
  *this = Client(std::move(config.value), timeouts, std::move(naming));
}

// The pool gets default settings and the reason it cannot work, so pool_ is set here too and the
// methods need no test for null.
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
  // One context, made from the same files, serves both the server and the sentinels, and each side
  // gets it only if it asks for TLS. With TLS for the sentinels alone, settings.tls stays empty
  // and the server is dialled in plain text.
  if (config.tls || (config.sentinel && config.sentinel->tls)) {
    TlsContext made = MakeTlsContext(config.tls_files);
    // Construction goes on after a failure; the error is handed to the pool below.
    if (made.failure) unusable = MakeErr("redis: TLS: " + made.failure->message);
    tls = std::move(made.context);
  }
  if (config.tls) settings.tls = tls;
  std::shared_ptr<MasterLocator> locator;
  if (config.sentinel) {
    // With sentinels the server's address is found at run time and can change, so the master's
    // name is kept here instead.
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
    // Registered after the pool exists, because the callback needs it. The pool's settings carry
    // the locator and the locator keeps this callback, so a shared pointer here would make a cycle
    // that never frees either; with the weak one, a move reported after the pool is gone does
    // nothing.
    locator->OnMove([weak = std::weak_ptr<Pool>(pool_)](const std::string& moved_to) {
      if (auto pool = weak.lock()) pool->MasterMoved(moved_to);
    });
  }
}

Task<Result<std::string>> Client::Ping() const {
  return Query<std::string>(Send(pool_, StatusReply(), "PING"), DecodeStatus);
}

// A range such as 0 to -1 has no count of its own and is bounded by kMaxMembers; the reply as a
// whole is bounded by kMaxListBytes.
Task<Result<std::vector<std::string>>> Client::ZRange(std::string_view key, int64_t start,
                                                      int64_t stop) const {
  return Query<std::vector<std::string>>(
      Send(pool_, ListOf(RangeCount(start, stop), kMaxMemberBytes), "ZRANGE", key, start, stop),
      DecodeStrings);
}

Task<Err> Client::LPush(std::string_view key, std::string_view value) const {
  return Command(Send(pool_, IntegerReply(), "LPUSH", key, value));
}

Task<Result<std::optional<std::string>>> Client::BLMove(std::string_view source,
                                                        std::string_view destination, End from,
                                                        End to, int64_t timeout_seconds,
                                                        uint64_t max_element_bytes) const {
  // The arguments go out in the order given here, with the timeout last; Redis takes 0 as waiting
  // without end. The reply is nil when the time runs out, hence the optional result.
  return Move(pool_,
              Written("BLMOVE", source, destination, std::string_view(EndName(from)),
                      std::string_view(EndName(to)), timeout_seconds),
              BulkReply(max_element_bytes));
}

Task<Err> Client::EndLostBlockingClients() const { return Pool::EndLostBlockingClients(pool_); }

Task<Result<int64_t>> Client::EndClientsOf(std::string instance) const {
  return Pool::EndClientsOf(pool_, std::move(instance));
}

Task<Result<int64_t>> Client::CountClientsOf(std::string instance) const {
  return Pool::CountClientsOf(pool_, std::move(instance));
}

// The caller bounds a single element, but raising that limit does not lift the one on the whole
// reply.
Task<Result<std::vector<std::string>>> Client::LRange(std::string_view key, int64_t start,
                                                      int64_t stop,
                                                      uint64_t max_element_bytes) const {
  return Query<std::vector<std::string>>(
      Send(pool_, ListOf(RangeCount(start, stop), max_element_bytes), "LRANGE", key, start, stop),
      DecodeStrings);
}

// The result is the number of elements removed; 0 means that none matched, which is not an error.
Task<Result<int64_t>> Client::LRem(std::string_view key, int64_t count,
                                   std::string_view element) const {
  return Query<int64_t>(Send(pool_, IntegerReply(), "LREM", key, count, element), DecodeInteger);
}

Task<Err> Client::Set(std::string_view key, std::string_view value, int64_t ex_seconds) const {
  // Redis refuses an expiry of 0, so 0 selects the plain form, which stores the key without an
  // expiry and drops one it had.
  if (ex_seconds == 0) return Command(Send(pool_, StatusReply(), "SET", key, value));
  return Command(Send(pool_, StatusReply(), "SET", key, value, std::string_view("EX"), ex_seconds));
}

Task<Result<std::string>> Client::GetSet(std::string_view key, std::string_view value) const {
  return Query<std::string>(Send(pool_, BulkReply(kMaxValueBytes), "GETSET", key, value),
                            DecodeText);
}

// Redis answers 0 for a key that does not exist, and that number is dropped here, so no error does
// not mean that an expiry was set.
Task<Err> Client::Expire(std::string_view key, int64_t seconds) const {
  return Command(Send(pool_, IntegerReply(), "EXPIRE", key, seconds));
}

Task<Result<int64_t>> Client::ZAdd(std::string_view key, double score,
                                   std::string_view member) const {
  // Needs a name of its own: the view passed to Send points into it until the command is written.
  // The result counts new members, so it is 0 when only a score changed.
  const std::string text = FormatScore(score);
  return Query<int64_t>(Send(pool_, IntegerReply(), "ZADD", key, std::string_view(text), member),
                        DecodeInteger);
}

Task<Err> Client::Publish(std::string_view channel, std::string_view message) const {
  return Command(Send(pool_, IntegerReply(), "PUBLISH", channel, message));
}

Task<Result<int64_t>> Client::LLen(std::string_view key) const {
  return Query<int64_t>(Send(pool_, IntegerReply(), "LLEN", key), DecodeInteger);
}

// Value and expiry travel in one command, so a process that dies in between cannot leave a key
// that never expires. The reply is nil when the key exists already, which is an answer and not a
// failure.
Task<Result<bool>> Client::SetIfAbsent(std::string_view key, std::string_view value,
                                       std::chrono::milliseconds ttl) const {
  return Query<bool>(Send(pool_, StatusOrNilReply(), "SET", key, value, std::string_view("NX"),
                          std::string_view("PX"), static_cast<int64_t>(ttl.count())),
                     DecodeSetIfAbsent);
}

Task<Result<int64_t>> Client::EvalInteger(std::string_view script,
                                          const std::vector<std::string>& keys,
                                          const std::vector<std::string>& args) const {
  // Calls the pool directly because the number of keys and arguments is known only at run time,
  // while Written takes it from its parameter pack. The script has to return an integer to fit the
  // expected reply.
  return Query<int64_t>(Pool::Send(pool_, "EVAL", WrittenEval(script, keys, args), IntegerReply()),
                        DecodeInteger);
}

Task<Result<std::vector<int64_t>>> Client::EvalIntegers(std::string_view script,
                                                        const std::vector<std::string>& keys,
                                                        const std::vector<std::string>& args,
                                                        uint64_t max_elements) const {
  return Query<std::vector<int64_t>>(
      Pool::Send(pool_, "EVAL", WrittenEval(script, keys, args), IntegerArrayReply(max_elements)),
      DecodeIntegers);
}

// The size of a set is not known before the reply, so the general limits apply. Redis promises no
// order for the members.
Task<Result<std::vector<std::string>>> Client::SMembers(std::string_view key) const {
  return Query<std::vector<std::string>>(
      Send(pool_, ListOf(kMaxMembers, kMaxMemberBytes), "SMEMBERS", key), DecodeStrings);
}

}  // namespace dravo::redis

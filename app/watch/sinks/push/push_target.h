// One push target as the user writes it (a URL from --push or a [[push]]
// table, with the table's optional values), checked and resolved into what a
// push sink needs: the kind, the endpoint, the secret and the rules for when
// to push. The secret comes from a token file (private to its owner, as ssh
// wants its keys) or FUELCARD_PUSH_TOKEN_<N>, never from the command line,
// and is never part of anything shown: a target shows as its URL with users,
// passwords and tokens replaced by "***".
//
// Threading: plain functions over values; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuelcard::watch {

enum class PushKind { ntfy, gotify, telegram, webhook };

// "ntfy", "gotify", "telegram", "webhook".
std::string_view push_kind_name(PushKind kind);

// One reason to push.
struct PushTrigger {
  enum class Kind {
    in_stock,  // the engine's in_stock event: the stock reached the threshold
    change,    // every change
    below,     // the stock falls from at least `value` to under it
    failure,   // the `value`-th failing check in a row; then one recovery message
  };
  Kind kind = Kind::in_stock;
  long long value = 0;  // below: the stock; failure: the checks in a row; else 0

  friend bool operator==(const PushTrigger&, const PushTrigger&) = default;
};

inline constexpr std::chrono::milliseconds default_push_cooldown{60'000};
inline constexpr std::chrono::milliseconds longest_push_cooldown{86'400'000};
inline constexpr int default_push_timeout_seconds = 10;
inline constexpr std::string_view default_telegram_api = "https://api.telegram.org";

// When a target is sent a push.
struct PushRules {
  std::vector<PushTrigger> triggers{PushTrigger{}};
  std::vector<std::string> items;  // item names; empty: every item
  // At most one push per item in this time; what comes meanwhile is held.
  std::chrono::milliseconds cooldown = default_push_cooldown;
};

// The optional values beside a target's URL: the keys of a [[push]] table,
// or for --push the command line's --push-on and --push-cooldown.
struct PushFields {
  std::optional<std::string> kind;  // "ntfy", "gotify", "telegram", "webhook"
  // Each "in-stock", "change", "below=N" or "failure=K", or several of them
  // joined by ","; none: in-stock.
  std::vector<std::string> on;
  std::optional<std::string> token_file;
  std::optional<std::string> chat;  // telegram: the chat id, when the URL holds none
  std::optional<std::string> api;   // telegram: the API's base URL
  std::optional<long long> priority;
  std::vector<std::string> items;
  std::optional<std::chrono::milliseconds> cooldown;
};

struct PushTarget {
  int number = 0;  // 1-based, in the order the targets were given
  PushKind kind = PushKind::webhook;
  std::string shown;     // what warnings and reports call it; holds no secret
  std::string endpoint;  // the http(s) URL posted to; telegram: the API's base URL
  std::string topic;     // ntfy
  std::string chat;      // telegram
  int priority = 0;      // ntfy 1..5 (3), gotify 0..10 (5); unused by the others
  std::string token;     // the secret, empty when none; never shown
  PushRules rules;
  int timeout_seconds = default_push_timeout_seconds;
};

// Where a target's URL was written: a URL on the command line may not hold a
// password, since every user can read the process list.
enum class PushSource { command_line, config_file };

// The value of an environment variable, none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentLookup process_environment();

// "FUELCARD_PUSH_TOKEN_2" for target 2.
std::string push_token_variable(int number);

struct ParsedPushTarget {
  std::optional<PushTarget> target;
  std::string error;  // one line naming the target (redacted) and the fault
};

// Checks and resolves one target. The URL's scheme gives the kind:
//   ntfy://host/topic, ntfys://host/topic    ntfy (POST to the server root)
//   gotify://host[/path], gotifys://...       gotify (POST path/message)
//   tgram://CHAT_ID                           telegram (POST api/bot<TOKEN>/sendMessage)
//   json://host/path, jsons://host/path       webhook
//   http(s)://...                             with fields.kind ntfy, gotify or webhook
// ("s": https). The token comes from fields.token_file, else from
// push_token_variable(number); gotify and telegram need one, ntfy and a
// webhook send it as a bearer token when there is one. A user or password in
// the URL is refused, with a word on argv when it came from the command line.
ParsedPushTarget parse_push_target(std::string_view url, const PushFields& fields, int number,
                                   PushSource source,
                                   const EnvironmentLookup& environment = process_environment());

struct ParsedPushTriggers {
  std::vector<PushTrigger> triggers;  // in the order given, repeats left out
  std::string error;
};

// Triggers from texts such as "in-stock", "below=5,failure=3"; none given
// means in-stock alone.
ParsedPushTriggers parse_push_triggers(const std::vector<std::string>& texts);

struct TokenFileRead {
  std::optional<std::string> token;
  std::string error;
};

// The token in the file, blanks and line ends around it dropped. Refused when
// group or others have any access to the file (POSIX; on Windows its ACL
// decides), when it is empty or larger than a token can be, or when it holds
// a character a header line cannot carry. Errors name the file, never its
// content.
TokenFileRead read_token_file(const std::string& path);

// The URL as it may be shown: a user and password become "***", a
// telegram-style "bot<TOKEN>" path segment "bot***", the value of every query
// parameter "***", and a tgram:// URL's authority "***" unless it is a chat
// id. Control and bidirectional characters become U+FFFD.
// redacted_url("ntfys://me:pw@h/t") == "ntfys://***:***@h/t"
std::string redacted_url(std::string_view url);

}  // namespace fuelcard::watch

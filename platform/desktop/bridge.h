#pragma once
// The page bridge, without GTK: the script injected into the page, the
// messages it sends to us and the texts we send back. Kept apart from the
// WebKit glue so the wire format can be tested on its own.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorlind::desktop::bridge {

using Json = nlohmann::ordered_json;

// Name of the WebKit script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "vorlind";

inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kClipboardWriteText = "plugin:clipboard-manager|write_text";

struct InvokeMessage {
  std::string command;
  Json args;
};
struct DragMessage {};
// The page asks for a one-time key to seal a message with (sealed_message.h).
struct SealKeyMessage {};
// An invoke message sealed with key `key_id`; every field is base64.
struct SealedMessage {
  std::uint64_t key_id = 0;
  std::string page_key;
  std::string iv;
  std::string data;
};
using Message = std::variant<InvokeMessage, DragMessage, SealKeyMessage, SealedMessage>;

// Parses one message posted by the bridge script; the error is the rejection
// text. String values pass through no buffer that is freed unwiped
// (wiping_json.h): the only copies of a PIN in a message are the strings of
// the returned arguments.
std::variant<Message, std::string> parse_message(std::string_view text);

bool is_plugin_command(std::string_view command);

// The reply the bridge turns into a resolved value or a string rejection.
std::string resolve_reply(const Json& value);
std::string reject_reply(std::string_view message);

// The bridge script with the names of the arguments whose messages it seals
// (every invoke whose arguments hold one of them as a string).
std::string script_sealing(std::string_view script, const std::vector<std::string>& sealed_arguments);

// One event for one registered page callback.
struct EventDelivery {
  std::int64_t handler = 0;   // the page's callback
  std::string_view event;
  std::uint64_t listener_id = 0;
  std::string_view payload;  // JSON text
};

// One script that hands every delivery to its callback, in order; each
// callback gets {event, id, payload}.
std::string deliver_events_script(std::span<const EventDelivery> deliveries);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD rather than failing.
std::string to_json_text(const Json& value);

// The argument error text, in the form the page sees for every command.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why);

struct ListenArgs {
  std::string event;
  std::int64_t handler = 0;
};
std::variant<ListenArgs, std::string> parse_listen_args(const Json& args);

struct UnlistenArgs {
  std::string event;
  std::uint64_t event_id = 0;
};
std::variant<UnlistenArgs, std::string> parse_unlisten_args(const Json& args);

struct WriteTextArgs {
  std::string text;
};
std::variant<WriteTextArgs, std::string> parse_write_text_args(const Json& args);

// Event names: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace vorlind::desktop::bridge

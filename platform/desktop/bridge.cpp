/*
 * Holds the page side of the bridge, as an injected script, and the program side that reads its
 * messages and writes its replies. The script posts JSON text through WebKit's message handler and
 * expects {"ok":…} or {"err":…} back, which resolve_reply and reject_reply build. parse_message
 * sorts incoming text into drag, seal-key, sealed or invoke messages and wipes the strings it does
 * not hand on. script_sealing names the arguments to seal, and deliver_events_script turns an
 * event batch into one evaluation.
 */
#include "platform/desktop/bridge.h"

#include "platform/desktop/desktop_config.h"
#include "platform/desktop/wiping_json.h"

namespace vorlind::desktop {

namespace {
// Injected at document start as a user script, so the page's content-security
// policy does not apply to it. It captures what it needs before any page script
// runs and defines one global, `__vorlindIpc`, which the page cannot replace.
// Where the names of the sealed arguments go (script_sealing).
constexpr std::string_view kSealedArgumentsMarker = "/*sealed-arguments*/[]";

// Injected at document start as a user script, so the page's content-security
// policy does not apply to it. It captures what it needs before any page script
// runs and defines one global, `__vorlindIpc`, which the page cannot replace.
// An invoke whose arguments hold a sealed argument (a PIN) as a string is sent
// sealed (sealed_message.h): the PIN never leaves the page's process in the
// clear.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vorlind;
  if (!channel || Object.prototype.hasOwnProperty.call(window, '__vorlindIpc')) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const asText = (e) => (typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));
  const callbacks = new Map();
  let nextCallback = 1;

  const sealedArguments = /*sealed-arguments*/[];
  const subtle = window.crypto && window.crypto.subtle;
  const randomBytes = window.crypto && window.crypto.getRandomValues.bind(window.crypto);
  const encodeText = ((encoder) => encoder.encode.bind(encoder))(new TextEncoder());
  const curve = { name: 'ECDH', namedCurve: 'P-256' };
  const base64 = (buffer) => {
    let text = '';
    for (const byte of new Uint8Array(buffer)) text += String.fromCharCode(byte);
    return btoa(text);
  };
  const bytes = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const needsSeal = (message) => message.kind === 'invoke' && message.args !== null &&
    typeof message.args === 'object' &&
    sealedArguments.some((name) => hasOwn(message.args, name) && typeof message.args[name] === 'string');

  const exchange = (text) => post(text).then((reply) => {
    const answer = parse(reply);
    if (hasOwn(answer, 'err')) throw answer.err;
    return answer.ok;
  }, (e) => {
    throw asText(e);
  });

  // Writes `value` as a JSON string in UTF-8 into `out` from `at` (room for
  // 6 bytes a UTF-16 unit and the quotes); answers where it ended. Byte by
  // byte, so that no page text ever holds the value inside a message.
  const hexDigit = (n) => (n < 10 ? 0x30 + n : 0x57 + n);
  const putJsonString = (out, at, value) => {
    out[at++] = 0x22;
    for (let i = 0; i < value.length; i += 1) {
      let code = value.charCodeAt(i);
      if (code >= 0xd800 && code < 0xdc00 && i + 1 < value.length) {
        const low = value.charCodeAt(i + 1);
        if (low >= 0xdc00 && low < 0xe000) {
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          i += 1;
        }
      }
      if (code === 0x22 || code === 0x5c) {
        out[at++] = 0x5c;
        out[at++] = code;
      } else if (code < 0x20 || (code >= 0xd800 && code < 0xe000)) {
        // Control characters, and a surrogate alone, as JSON.stringify writes them.
        out[at++] = 0x5c;
        out[at++] = 0x75;
        for (const shift of [12, 8, 4, 0]) out[at++] = hexDigit((code >> shift) & 15);
      } else if (code < 0x80) {
        out[at++] = code;
      } else if (code < 0x800) {
        out[at++] = 0xc0 | (code >> 6);
        out[at++] = 0x80 | (code & 0x3f);
      } else if (code < 0x10000) {
        out[at++] = 0xe0 | (code >> 12);
        out[at++] = 0x80 | ((code >> 6) & 0x3f);
        out[at++] = 0x80 | (code & 0x3f);
      } else {
        out[at++] = 0xf0 | (code >> 18);
        out[at++] = 0x80 | ((code >> 12) & 0x3f);
        out[at++] = 0x80 | ((code >> 6) & 0x3f);
        out[at++] = 0x80 | (code & 0x3f);
      }
    }
    out[at++] = 0x22;
    return at;
  };

  // The message in UTF-8, as JSON.stringify writes it, but with the values of
  // its sealed arguments written into the bytes directly: no page text holds
  // them inside the message, and the bytes are wiped once sealed (a text
  // could not be). The marker that stands in for them while the rest is
  // written is random, so no other text of the message can be taken for it.
  const messageBytes = (message) => {
    const values = [];
    const marker = stringify('sealed:' + base64(randomBytes(new Uint8Array(24))));
    const text = stringify(message, function (key, value) {
      if (this !== message.args || typeof value !== 'string' || !sealedArguments.includes(key)) return value;
      values.push(value);
      return parse(marker);
    });
    const parts = text.split(marker).map((part) => encodeText(part));
    let size = 0;
    for (const part of parts) size += part.length;
    for (const value of values) size += 2 + 6 * value.length;
    const out = new Uint8Array(size);
    let at = 0;
    parts.forEach((part, i) => {
      out.set(part, at);
      at += part.length;
      if (i < values.length) at = putJsonString(out, at, values[i]);
    });
    return out.subarray(0, at);
  };

  // A one-time key from the program, an ephemeral key of ours, the agreed
  // secret through HKDF-SHA-256 (salt: the program's key), AES-256-GCM. The
  // message's bytes are wiped once sealed, however the sealing ends.
  const seal = async (plain) => {
    try {
      return await sealBytes(plain);
    } finally {
      new Uint8Array(plain.buffer).fill(0);
    }
  };
  const sealBytes = async (plain) => {
    const offer = await exchange(stringify({ kind: 'seal-key' }));
    const programKey = bytes(offer.key);
    const theirs = await subtle.importKey('raw', programKey, curve, false, []);
    const ours = await subtle.generateKey(curve, false, ['deriveBits']);
    const shared = await subtle.deriveBits({ name: 'ECDH', public: theirs }, ours.privateKey, 256);
    const material = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    const key = await subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: programKey, info: encodeText('vorlind page bridge seal') },
      material, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
    const iv = randomBytes(new Uint8Array(12));
    const data = await subtle.encrypt({ name: 'AES-GCM', iv }, key, plain);
    const page = await subtle.exportKey('raw', ours.publicKey);
    return stringify({ kind: 'sealed', id: offer.id, key: base64(page), iv: base64(iv), data: base64(data) });
  };

  // A message that carries a sealed argument is turned into bytes at once,
  // while the caller still holds it; nothing of it is kept afterwards but
  // those bytes, until they are sealed and wiped.
  const send = (message) => {
    let text;
    let plain;
    try {
      if (!needsSeal(message)) text = stringify(message);
      else if (subtle) plain = messageBytes(message);
      else return Promise.reject('the page cannot seal a message (no Web Crypto)');
    } catch (e) {
      return Promise.reject(asText(e));
    }
    if (!plain) return exchange(text);
    return seal(plain).then(exchange, (e) => {
      throw asText(e);
    });
  };

  const invoke = (cmd, args) =>
    send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });

  const transformCallback = (fn, once) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  };

  const deliver = (id, event) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try {
      entry.fn(event);
    } catch (e) {
      setTimeout(() => { throw e; });
    }
  };

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (target instanceof Element && target.hasAttribute('data-vorlind-drag-region')) {
      e.preventDefault();
      send({ kind: 'drag' }).catch(() => {});
    }
  }, true);

  const ipc = { invoke, transformCallback };
  Object.defineProperty(ipc, '_deliver', { value: deliver });
  Object.freeze(ipc);
  Object.defineProperty(window, '__vorlindIpc', {
    value: ipc, enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
}  // namespace

// The script captures postMessage, JSON and Web Crypto before page scripts run, so later changes
// to those globals do not reach it. The text comes back with the marker still in place. Until
// script_sealing fills the list, needsSeal never matches and every invoke is sent as plain JSON.
std::string_view default_bridge_script() { return kBridgeScript; }

// This is the text a page sees for a refused command, for example "Command plugin:fs|read not
// allowed by ACL".
std::string not_allowed_by_acl(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

namespace bridge {

// Output is compact, with non-ASCII kept as UTF-8. Invalid UTF-8 is replaced instead of throwing,
// so replies and payloads built from any string can always be written.
std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every kind of malformed input answers this same fixed text.
std::variant<Message, std::string> parse_message(std::string_view text) {
  const std::string invalid = "invalid bridge message";
  std::optional<Json> read = read_json_wiping(text);
  if (!read) return invalid;
  // The arguments of an invoke are moved out to their owner; whatever else
  // the message holds is wiped when it goes, however the parse ends.
  struct WipedAtEnd {
    Json& message;
    // wiped is declared after read, so this destructor runs first, while the Json it wipes still
    // exists.
    ~WipedAtEnd() { wipe_json_strings(message); }
  } wiped{*read};
  // A top-level array or scalar, such as "[]" or "42", fails before any key lookup.
  if (!read->is_object()) return invalid;
  Json& message = *read;
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return invalid;
  // drag and seal-key carry no fields; any extra keys are ignored and wiped.
  if (*kind == "drag") return Message{DragMessage{}};
  if (*kind == "seal-key") return Message{SealKeyMessage{}};
  if (*kind == "sealed") {
    SealedMessage sealed;
    auto id = message.find("id");
    // The id must be a non-negative JSON integer. A negative or fractional id, or one sent as a
    // string, makes the message invalid.
    if (id == message.end() || !id->is_number_unsigned()) return invalid;
    sealed.key_id = id->get<std::uint64_t>();
    // key, iv and data must all be strings, which the script sends as base64. They are copied out,
    // and the originals are wiped at the end.
    for (auto [field, out] : {std::pair{"key", &sealed.page_key}, {"iv", &sealed.iv}, {"data", &sealed.data}}) {
      auto value = message.find(field);
      if (value == message.end() || !value->is_string()) return invalid;
      *out = value->get<std::string>();
    }
    return Message{std::move(sealed)};
  }
  if (*kind != "invoke") return invalid;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return invalid;
  InvokeMessage invoke{cmd->get<std::string>(), Json::object()};
  // args may be any JSON value, or an empty object when absent. Moving it leaves null behind, so
  // the wipe at the end spares the arguments the invoke now owns.
  if (auto args = message.find("args"); args != message.end()) invoke.args = std::move(*args);
  return Message{std::move(invoke)};
}

// Picks out commands named with the "plugin:" prefix, such as
// "plugin:clipboard-manager|write_text".
bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

// Gives {"ok":value}, which the script's exchange unwraps; for example, 42 becomes {"ok":42}.
std::string resolve_reply(const Json& value) {
  Json reply = Json::object();
  reply["ok"] = value;
  return to_json_text(reply);
}

// The script throws the err value itself, so the page's promise rejects with this message text.
std::string reject_reply(std::string_view message) {
  Json reply = Json::object();
  reply["err"] = std::string(message);
  return to_json_text(reply);
}

// The names replace the first marker as a JSON array; for example, {"pin"} gives const
// sealedArguments = ["pin"]. A script without the marker comes back unchanged.
std::string script_sealing(std::string_view script, const std::vector<std::string>& sealed_arguments) {
  std::string text(script);
  Json names = Json::array();
  for (const auto& name : sealed_arguments) names.push_back(name);
  auto marker = text.find(kSealedArgumentsMarker);
  if (marker != std::string::npos) text.replace(marker, kSealedArgumentsMarker.size(), to_json_text(names));
  return text;
}

// Handler 7, event "sync", listener 3 and payload {"n":1} give deliver(7,
// {"event":"sync","id":3,"payload":{"n":1}});. The payload is spliced in as JSON text that was
// already serialised, and the event name is quoted by to_json_text. On the page, _deliver ignores
// unknown handler ids and forgets a once-only callback after its first call.
std::string deliver_events_script(std::span<const EventDelivery> deliveries) {
  std::string script = "(() => { const ipc = window.__vorlindIpc; if (!ipc) return; const deliver = ipc._deliver;";
  for (const auto& delivery : deliveries) {
    script += " deliver(" + std::to_string(delivery.handler) + ", {\"event\":" + to_json_text(std::string(delivery.event)) +
              ",\"id\":" + std::to_string(delivery.listener_id) + ",\"payload\":";
    script += delivery.payload;
    script += "});";
  }
  script += " })();";
  return script;
}

// For example: invalid args `event` for command `listen`: command listen missing required key
// event.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

namespace {
std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// Looks up a key of an argument object; nothing when absent or null.
const Json* argument(const Json& args, std::string_view key) {
  // Non-object arguments, missing keys and explicit nulls all count as absent, so {"event":null}
  // is reported as a missing key.
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Checked byte by byte, so any multi-byte UTF-8 character fails. "app:ready/v1" passes, but "a
  // b" and "" do not.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {
// Both alternatives are strings, so the index carries the meaning: 0 is the name and 1 is the
// error. in_place_index picks the side, because a plain string could not.
std::variant<std::string, std::string> event_name(const Json& args, std::string_view command) {
  const Json* event = argument(args, "event");
  if (!event) return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                            invalid_args("event", command, missing_key(command, "event")));
  if (!event->is_string() || !is_valid_event_name(event->get_ref<const std::string&>())) {
    return std::variant<std::string, std::string>(
        std::in_place_index<1>,
        invalid_args("event", command,
                     "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, event->get<std::string>());
}
}  // namespace

std::variant<ListenArgs, std::string> parse_listen_args(const Json& args) {
  auto name = event_name(args, "listen");
  if (name.index() == 1) return std::get<1>(name);
  const Json* handler = argument(args, "handler");
  if (!handler) return invalid_args("handler", "listen", missing_key("listen", "handler"));
  // Signed or unsigned integers pass, but 3.0 or "7" do not.
  if (!handler->is_number_integer()) {
    return invalid_args("handler", "listen", "expected an integer");
  }
  return ListenArgs{std::get<0>(name), handler->get<std::int64_t>()};
}

std::variant<UnlistenArgs, std::string> parse_unlisten_args(const Json& args) {
  auto name = event_name(args, "unlisten");
  if (name.index() == 1) return std::get<1>(name);
  const Json* id = argument(args, "eventId");
  if (!id) return invalid_args("eventId", "unlisten", missing_key("unlisten", "eventId"));
  // A negative eventId is rejected here instead of turning into a huge uint64.
  if (!id->is_number_unsigned()) {
    return invalid_args("eventId", "unlisten", "expected an unsigned integer");
  }
  return UnlistenArgs{std::get<0>(name), id->get<std::uint64_t>()};
}

// An empty string is accepted; only a missing, null or non-string text fails.
std::variant<WriteTextArgs, std::string> parse_write_text_args(const Json& args) {
  const Json* text = argument(args, "text");
  if (!text) return invalid_args("text", "write_text", missing_key("write_text", "text"));
  if (!text->is_string()) return invalid_args("text", "write_text", "expected a string");
  return WriteTextArgs{text->get<std::string>()};
}

}  // namespace bridge
}  // namespace vorlind::desktop

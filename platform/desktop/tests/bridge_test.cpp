/*
 * Tests the message layer between the web page and the native side. It covers parsing the page's
 * JSON into invoke, drag, seal-key and sealed messages, and the JSON replies and event-delivery
 * script sent back. It also covers the listen, unlisten and write_text argument parsers and the
 * bridge script given to the page. The parsers return a variant that holds the parsed value at
 * index 0 and an error string at index 1, so each test checks index() before std::get. One test
 * watches freed heap blocks to show that parsing leaves no unwiped copy of a PIN.
 */
#include "platform/desktop/bridge.h"
#include "platform/desktop/desktop_config.h"
#include "platform/desktop/sealed_message.h"
#include "platform/desktop/wiping_json.h"

#include <gtest/gtest.h>

#include "platform/desktop/tests/freed_blocks.h"

namespace vorlind::desktop::bridge {
namespace {

TEST(BridgeMessage, InvokeAndDragAreRecognised) {
  auto invoke = parse_message(R"({"kind":"invoke","cmd":"list_keys","args":{"id":"k1"}})");
  ASSERT_EQ(invoke.index(), 0u);
  const auto& call = std::get<InvokeMessage>(std::get<Message>(invoke));
  EXPECT_EQ(call.command, "list_keys");
  EXPECT_EQ(call.args, Json::parse(R"({"id":"k1"})"));

  auto no_args = parse_message(R"({"kind":"invoke","cmd":"platform_info"})");
  ASSERT_EQ(no_args.index(), 0u);
  // A missing args member becomes an empty object, not null.
  EXPECT_EQ(std::get<InvokeMessage>(std::get<Message>(no_args)).args, Json::object());

  auto drag = parse_message(R"({"kind":"drag"})");
  ASSERT_EQ(drag.index(), 0u);
  EXPECT_TRUE(std::holds_alternative<DragMessage>(std::get<Message>(drag)));

  auto key = parse_message(R"({"kind":"seal-key"})");
  ASSERT_EQ(key.index(), 0u);
  EXPECT_TRUE(std::holds_alternative<SealKeyMessage>(std::get<Message>(key)));

  // key, iv and data are kept as the base64 strings the page sent, undecoded, and id becomes the
  // unsigned key_id.
  auto sealed = parse_message(R"({"kind":"sealed","id":7,"key":"BA==","iv":"aXY=","data":"ZGF0YQ=="})");
  ASSERT_EQ(sealed.index(), 0u);
  const auto& envelope = std::get<SealedMessage>(std::get<Message>(sealed));
  EXPECT_EQ(envelope.key_id, 7u);
  EXPECT_EQ(envelope.page_key, "BA==");
  EXPECT_EQ(envelope.iv, "aXY=");
  EXPECT_EQ(envelope.data, "ZGF0YQ==");
}

TEST(BridgeMessage, MalformedMessagesAreRefused) {
  // Every refusal carries the same text, whatever was wrong. These cases show that a sealed
  // message needs a non-negative numeric id and string key, iv and data, and that an invoke needs
  // a string cmd.
  for (const char* text : {"", "not json", "[]", "\"invoke\"", R"({"cmd":"x"})",
                           R"({"kind":"invoke"})", R"({"kind":"invoke","cmd":42})",
                           R"({"kind":"other","cmd":"x"})", R"({"kind":"sealed","key":"","iv":"","data":""})",
                           R"({"kind":"sealed","id":-1,"key":"","iv":"","data":""})",
                           R"({"kind":"sealed","id":1,"key":"","iv":"","data":7})",
                           R"({"kind":"sealed","id":1,"key":"","data":""})"}) {
    auto parsed = parse_message(text);
    ASSERT_EQ(parsed.index(), 1u) << text;
    EXPECT_EQ(std::get<std::string>(parsed), "invalid bridge message") << text;
  }
}

// A message the bridge refuses, or the parts of one that are not handed on,
// leave no PIN in a freed block; an invoke's arguments go to their owner,
// who wipes them.
TEST(BridgeMessage, NothingOfAMessageIsFreedUnwiped) {
  // The watch looks for this exact text, so each case embeds it verbatim wherever it sits in the
  // message.
  constexpr std::string_view kPin = "pin-5d2c8a-7e1b4f-9a03";
  struct Case {
    const char* text;
    bool parsed;
  };
  const Case cases[] = {
      {R"({"kind":"invoke","args":{"pin":"pin-5d2c8a-7e1b4f-9a03"}})", false},
      {R"({"kind":"invoke","cmd":7,"args":{"pin":"pin-5d2c8a-7e1b4f-9a03"}})", false},
      {R"({"kind":"other","cmd":"x","args":{"pin":"pin-5d2c8a-7e1b4f-9a03"}})", false},
      {R"(["pin-5d2c8a-7e1b4f-9a03"])", false},
      {R"({"kind":"drag","pin":"pin-5d2c8a-7e1b4f-9a03"})", true},
      {R"({"kind":"invoke","cmd":"submit_pin","pin":"pin-5d2c8a-7e1b4f-9a03","args":{}})", true},
      {R"({"kind":"invoke","cmd":"submit_pin","args":{"id":1,"pin":"pin-5d2c8a-7e1b4f-9a03"}})", true},
  };
  for (const Case& c : cases) {
    bool parsed = false;
    int unwiped = 0;
    {
      // The watch spans parsing, wiping and the release of the message, so it sees the parser's
      // temporaries and the message's own blocks as they are freed.
      vorlind::testing::FreedBlockWatch watch(kPin);
      auto message = parse_message(c.text);
      parsed = message.index() == 0;
      if (parsed) {
        // Only the invoke's args are wiped here, as their owner would wipe them. A pin outside
        // args, such as a top-level member or one on a drag, must already be wiped by the parser
        // when it drops it.
        if (auto* invoke = std::get_if<InvokeMessage>(&std::get<Message>(message))) wipe_json_strings(invoke->args);
      }
      // Assigning the error alternative destroys the held message inside the watch's scope, so its
      // freed blocks are checked before unwiped() is read.
      message = std::string();
      unwiped = watch.unwiped();
    }
    EXPECT_EQ(parsed, c.parsed) << c.text;
    EXPECT_EQ(unwiped, 0) << c.text;
  }
}

TEST(BridgeReply, RepliesKeepValuesAndRejectionTexts) {
  Json value = Json::parse(R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(Json::parse(resolve_reply(value))["ok"], value);
  // Members are written without reordering, so b stays before a and the reply is the input wrapped
  // in ok.
  EXPECT_EQ(resolve_reply(value), R"({"ok":{"b":1,"a":[true,null,"x"]}})");  // key order kept
  EXPECT_EQ(Json::parse(resolve_reply(nullptr))["ok"], nullptr);
  // Quotes, a backslash and a newline must survive the escaping of the err string.
  std::string text = "Command X not found: \"quoted\" \\ \n";
  EXPECT_EQ(Json::parse(reject_reply(text))["err"], text);
}

TEST(BridgeReply, InvalidUtf8BecomesReplacementCharacters) {
  // A lone 0xff byte is not valid UTF-8. It comes back as U+FFFD (EF BF BD), so the reply still
  // parses.
  std::string reply = reject_reply(std::string("bad \xff byte"));
  EXPECT_EQ(Json::parse(reply)["err"], "bad \xEF\xBF\xBD byte");
}

TEST(BridgeEvent, OneScriptCarriesEveryDeliveryInOrder) {
  const EventDelivery deliveries[] = {
      {7, "pin-prompt", 3, R"({"id":1})"},
      {7, "activity", 4, R"({"kind":"list"})"},
      {9, "activity", 5, R"({"kind":"list"})"},
  };
  // All deliveries share one function in array order, each written as deliver(first field, {event,
  // id, payload}). The script returns quietly when the page has no __vorlindIpc, and each payload
  // is spliced in as raw JSON, not as a string.
  EXPECT_EQ(deliver_events_script(deliveries),
            "(() => { const ipc = window.__vorlindIpc; if (!ipc) return; const deliver = ipc._deliver;"
            R"( deliver(7, {"event":"pin-prompt","id":3,"payload":{"id":1}});)"
            R"( deliver(7, {"event":"activity","id":4,"payload":{"kind":"list"}});)"
            R"( deliver(9, {"event":"activity","id":5,"payload":{"kind":"list"}}); })();)");
  // Text in a payload cannot end the literal it sits in.
  std::string payload = to_json_text("\"}); alert(1); ({\"");
  const EventDelivery hostile[] = {{1, "x", 1, payload}};
  // The script contains the backslash-escaped form, which shows the payload went through JSON
  // escaping before it was spliced in.
  EXPECT_NE(deliver_events_script(hostile).find(R"(\"}); alert(1); ({\")"), std::string::npos);
}

TEST(BridgeArguments, ListenUnlistenAndWriteText) {
  auto listen = parse_listen_args(Json::parse(R"({"event":"agent-status","target":{"kind":"Any"},"handler":4})"));
  ASSERT_EQ(listen.index(), 0u);
  EXPECT_EQ(std::get<ListenArgs>(listen).event, "agent-status");
  EXPECT_EQ(std::get<ListenArgs>(listen).handler, 4);

  auto unlisten = parse_unlisten_args(Json::parse(R"({"event":"activity","eventId":9})"));
  ASSERT_EQ(unlisten.index(), 0u);
  EXPECT_EQ(std::get<UnlistenArgs>(unlisten).event_id, 9u);

  auto text = parse_write_text_args(Json::parse(R"({"text":"ssh-ed25519 AAAA"})"));
  ASSERT_EQ(text.index(), 0u);
  EXPECT_EQ(std::get<WriteTextArgs>(text).text, "ssh-ed25519 AAAA");

  struct Case {
    std::string args;
    std::string error;
  };
  // Each error names the argument and the command in a fixed form. These cases cover a missing
  // key, an event name with a space, which is outside letters, digits and -/:_, and a handler
  // given as a string instead of an integer.
  std::vector<Case> listen_errors = {
      {R"({"handler":1})", "invalid args `event` for command `listen`: command listen missing required key event"},
      {R"({"event":"a b","handler":1})", "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
      {R"({"event":"tick"})", "invalid args `handler` for command `listen`: command listen missing required key handler"},
      {R"({"event":"tick","handler":"1"})", "invalid args `handler` for command `listen`: expected an integer"},
  };
  for (const auto& c : listen_errors) {
    auto parsed = parse_listen_args(Json::parse(c.args));
    ASSERT_EQ(parsed.index(), 1u) << c.args;
    EXPECT_EQ(std::get<std::string>(parsed), c.error);
  }
  // A negative eventId is refused, and a null text counts as a missing key, not as empty text.
  auto missing_id = parse_unlisten_args(Json::parse(R"({"event":"tick","eventId":-1})"));
  ASSERT_EQ(missing_id.index(), 1u);
  auto no_text = parse_write_text_args(Json::parse(R"({"text":null})"));
  ASSERT_EQ(no_text.index(), 1u);
  EXPECT_EQ(std::get<std::string>(no_text),
            "invalid args `text` for command `write_text`: command write_text missing required key text");
}

TEST(BridgeScript, SealsTheNamedArgumentsWithTheProgramsKeyDerivation) {
  // The names are written into the script as a JSON array constant, and an empty list still
  // declares the array.
  std::string script = script_sealing(default_bridge_script(), {"pin", "policyPin"});
  EXPECT_NE(script.find(R"(const sealedArguments = ["pin","policyPin"];)"), std::string::npos);
  EXPECT_NE(script_sealing(default_bridge_script(), {}).find("const sealedArguments = [];"), std::string::npos);
  // The page derives the message key as the program does.
  EXPECT_NE(script.find("'" + std::string(kSealInfo) + "'"), std::string::npos);
}

TEST(BridgeScript, DefinesOnlyTheIpcObject) {
  std::string_view script = default_bridge_script();
  // This is the same global that deliver_events_script reads, so the script and the delivery code
  // must name it identically.
  EXPECT_NE(script.find("'__vorlindIpc'"), std::string_view::npos);
  EXPECT_NE(script.find("data-vorlind-drag-region"), std::string_view::npos);
  // Nothing in it may need the page's permission to evaluate strings.
  EXPECT_EQ(script.find("eval("), std::string_view::npos);
  EXPECT_EQ(script.find("new Function"), std::string_view::npos);
}

}  // namespace
}  // namespace vorlind::desktop::bridge

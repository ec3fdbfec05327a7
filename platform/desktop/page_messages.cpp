// The page's messages, as its window's process hands them over unread, and
// the events on their way to the page. Everything the page may ask for is
// decided here: only our own page may call anything, the permission table
// decides the plugin commands, and secrets arrive sealed. Main thread only.
#include <gtk/gtk.h>

#include <algorithm>

#include "platform/desktop/app_core.h"
#include "platform/desktop/bridge.h"

namespace vorlind::desktop::detail {

void AppCore::handle_page_message(std::uint64_t page, std::uint64_t reply_id, bool local, std::string_view text) {
  auto parsed = bridge::parse_message(text);
  auto reject = [&](const std::string& why) { finish_reply(page, reply_id, bridge::reject_reply(why)); };
  if (parsed.index() == 1) return reject(std::get<1>(parsed));
  auto& message = std::get<0>(parsed);
  if (std::holds_alternative<bridge::DragMessage>(message)) {
    // Only our own page may move the window.
    if (local) send_window(Json{{"t", "drag"}});
    return finish_reply(page, reply_id, bridge::resolve_reply(nullptr));
  }
  if (std::holds_alternative<bridge::SealKeyMessage>(message)) {
    if (!local) return reject(not_allowed_by_acl("seal-key"));
    auto offer = seal_keys.offer();
    if (!offer) return reject(offer.error());
    return finish_reply(page, reply_id, bridge::resolve_reply(Json{{"id", offer->id}, {"key", offer->public_key}}));
  }
  if (auto* sealed = std::get_if<bridge::SealedMessage>(&message)) {
    if (!local) return reject(not_allowed_by_acl("sealed"));
    if (window && window->page == page) window->held_secret = true;
    auto opened = seal_keys.open(sealed->key_id, sealed->page_key, sealed->iv, sealed->data);
    if (!opened) return reject(opened.error());
    auto inner = bridge::parse_message(opened->view());
    opened->clear();
    if (inner.index() == 1) return reject(std::get<1>(inner));
    auto* invoke = std::get_if<bridge::InvokeMessage>(&std::get<0>(inner));
    if (!invoke) return reject("invalid bridge message");
    return route_invoke(page, local, std::move(invoke->command), std::move(invoke->args), reply_id);
  }
  auto& invoke = std::get<bridge::InvokeMessage>(message);
  route_invoke(page, local, std::move(invoke.command), std::move(invoke.args), reply_id);
}

void AppCore::route_invoke(std::uint64_t page, bool local, std::string command, Json args, std::uint64_t reply_id) {
  auto reject = [&](const std::string& text) { finish_reply(page, reply_id, bridge::reject_reply(text)); };
  auto resolve = [&](const Json& value) { finish_reply(page, reply_id, bridge::resolve_reply(value)); };
  const std::string& label = config.window.label;

  // Only our own page may call anything; the navigation policy keeps other
  // documents out of the window, this keeps them away from the program.
  if (!local) return reject(not_allowed_by_acl(command));

  if (!bridge::is_plugin_command(command)) {
    if (!dispatch) return reject("Command " + command + " not found");
    Invocation invocation{command, std::move(args), label};
    // Held here so that a throwing handler's text, not the dropped-responder
    // text, is what the page sees; a reply already given stays the only one.
    Responder responder = make_responder(page, reply_id, command);
    try {
      dispatch(handle(), std::move(invocation), responder);
    } catch (const std::exception& failure) {
      responder.reject(failure.what());
    } catch (...) {
      responder.reject("Command " + command + " failed");
    }
    return;
  }

  std::optional<std::string> refusal = config.plugin_permission
                                           ? config.plugin_permission(PermissionQuery{command, label, local})
                                           : std::optional<std::string>(not_allowed_by_acl(command));
  if (refusal) return reject(*refusal);

  if (command == bridge::kEventListen) {
    auto parsed = bridge::parse_listen_args(args);
    if (parsed.index() == 1) return reject(std::get<1>(parsed));
    auto& listen = std::get<0>(parsed);
    std::uint64_t id = next_event_id++;
    listeners[id] = Listener{page, listen.event, listen.handler};
    resolve(id);
    // The page's function is registered before it asks to listen, so what the
    // handler emits now reaches it.
    if (listen_handler) {
      try {
        listen_handler(handle(), listen.event);
      } catch (...) {
      }
    }
    return;
  }
  if (command == bridge::kEventUnlisten) {
    auto parsed = bridge::parse_unlisten_args(args);
    if (parsed.index() == 1) return reject(std::get<1>(parsed));
    auto& unlisten = std::get<0>(parsed);
    auto it = listeners.find(unlisten.event_id);
    if (it != listeners.end() && it->second.page == page && it->second.event == unlisten.event) listeners.erase(it);
    return resolve(nullptr);
  }
  if (command == bridge::kClipboardWriteText) {
    auto parsed = bridge::parse_write_text_args(args);
    if (parsed.index() == 1) return reject(std::get<1>(parsed));
    // Put there by this process, which stays: what was copied can still be
    // pasted after the window's process has ended.
    const std::string& text = std::get<0>(parsed).text;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return resolve(nullptr);
  }
  reject("Command " + command + " not found");
}

void AppCore::finish_reply(std::uint64_t page, std::uint64_t reply_id, const std::string& reply_text) {
  // A reply to a page that has gone is dropped with it.
  if (!window || window->page != page) return;
  send_window(Json{{"t", "reply"}, {"id", reply_id}}, reply_text);
}

void AppCore::forget_page(std::uint64_t page) {
  std::erase_if(listeners, [page](const auto& entry) { return entry.second.page == page; });
  for (auto& [id, pick] : pickers) pick->finish(std::nullopt);
  pickers.clear();
  // Events that waited for the page go with it.
  flush_events();
}

void AppCore::flush_events() {
  if (window && window->evaluation != 0) return;
  std::vector<WaitingEvent> waiting = outbox.take();
  if (!window) return;
  std::vector<bridge::EventDelivery> deliveries;
  for (const auto& event : waiting) {
    for (const auto& [id, listener] : listeners) {
      if (listener.page != window->page || listener.event != event.event) continue;
      deliveries.push_back({listener.handler, event.event, id, event.payload});
    }
  }
  if (deliveries.empty()) return;
  std::string script = bridge::deliver_events_script(deliveries);
  window->evaluation = next_evaluation++;
  send_window(Json{{"t", "evaluate"}, {"id", window->evaluation}}, script);
}

}  // namespace vorlind::desktop::detail

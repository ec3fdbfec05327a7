/*
 * Carries requests from any thread to the GTK main thread and answers back. Handles keep only a
 * weak pointer to the shared AppCore, and every queued task locks it again, so the task does
 * nothing once the core is gone. A Responder's slot answers once, from any thread, and
 * finish_reply delivers that answer on the main thread. run() starts GTK, queues setup and then
 * the first window, runs gtk_main and tears down. The destructor closes the queue and shuts the
 * runtime down.
 */
#include "platform/desktop/application.h"

#include "platform/desktop/accessibility_log.h"
#include "platform/desktop/app_core.h"
#include "platform/desktop/bridge.h"
#include "platform/desktop/tray.h"
#include "platform/desktop/vanished_windows.h"

#include <gtk/gtk.h>

namespace vorlind::desktop {

namespace detail {

AppCore::~AppCore() = default;

// Running inline on the main thread skips tasks already queued. Off it, the answer is whatever
// post reports; post answers false once the task cannot be delivered.
bool AppCore::on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return true;
  }
  return queue.post(std::move(task));
}

// The code is stored even when no loop runs, so run() still returns it. loop_running keeps
// gtk_main_quit from being called twice or outside gtk_main.
void AppCore::quit_loop(int code) {
  exit_code = code;
  if (loop_running) {
    loop_running = false;
    gtk_main_quit();
  }
}

// exchange lets the first answer win across threads. A later resolve, a later reject, or the
// destructor after an answer returns here. The queued task holds a weak pointer, so a pending
// reply does not keep the core alive.
void ReplySlot::answer(std::string reply_text) {
  if (answered.exchange(true)) return;
  auto owner = core.lock();
  if (!owner) return;
  owner->on_main([weak = core, page = page, id = reply_id, text = std::move(reply_text)] {
    if (auto owner = weak.lock()) owner->finish_reply(page, id, text);
  });
}

// When the last copy is dropped unanswered, the page's call is rejected, for example with
// {"err":"Command open ended without a reply"}, instead of leaving its promise waiting.
ReplySlot::~ReplySlot() {
  if (!answered.load()) answer(bridge::reject_reply("Command " + command + " ended without a reply"));
}

}  // namespace detail

// ---- Responder -------------------------------------------------------------

void Responder::resolve(Json value) const {
  if (slot_) slot_->answer(bridge::resolve_reply(value));
}

void Responder::reject(std::string message) const {
  if (slot_) slot_->answer(bridge::reject_reply(message));
}

// ---- WindowHandle ----------------------------------------------------------

namespace {
// Answers false only when the core is gone or the task could not be posted. The action locks the
// core again because it may run after Application is destroyed.
bool window_request(const std::weak_ptr<detail::AppCore>& weak, void (*action)(detail::AppCore&)) {
  auto core = weak.lock();
  if (!core) return false;
  return core->on_main([weak, action] {
    if (auto core = weak.lock()) action(*core);
  });
}
}  // namespace

bool WindowHandle::show() const {
  return window_request(core_, [](detail::AppCore& core) { core.show_window(false); });
}

bool WindowHandle::set_focus() const {
  return window_request(core_, [](detail::AppCore& core) { core.show_window(true); });
}

bool WindowHandle::load_page() const {
  return window_request(core_, [](detail::AppCore& core) { core.load_page(); });
}

bool WindowHandle::hide() const {
  return window_request(core_, [](detail::AppCore& core) { core.hide_window(); });
}

// ---- AppHandle -------------------------------------------------------------

bool AppHandle::run_on_main(std::function<void()> task) const {
  // Unlike AppCore::on_main, this always queues, even on the main thread, so the task keeps its
  // order behind earlier posts.
  auto core = core_.lock();
  return core && core->queue.post(std::move(task));
}

bool AppHandle::on_main_thread() const {
  auto core = core_.lock();
  return core && core->on_main_thread();
}

void AppHandle::emit(std::string_view event, const Json& payload) const {
  auto core = core_.lock();
  if (!core) return;
  // Serialised here, off the main thread; one flush takes every event that
  // waits by the time it runs.
  if (core->outbox.add(std::string(event), bridge::to_json_text(payload))) {
    // A flush is queued only when add answers true.
    core->queue.post([weak = core_] {
      if (auto core = weak.lock()) core->flush_events();
    });
  }
}

bool AppHandle::page_process_closed() const {
  auto core = core_.lock();
  return core && core->page_process_closed.load();
}

bool AppHandle::tray_shown() const {
  auto core = core_.lock();
  // Reports shown when the core is gone, when no tray is built, or when the caller is off the main
  // thread. Only a built tray asked on the main thread can report itself hidden.
  return !core || !core->tray || !core->on_main_thread() || core->tray->shown();
}

bool AppHandle::exit(int code) const {
  auto core = core_.lock();
  if (!core) return false;
  // Always through the queue, so tasks posted before the request still run.
  return core->queue.post([weak = core_, code] {
    if (auto core = weak.lock()) core->quit_loop(code);
  });
}

std::optional<WindowHandle> AppHandle::window(std::string_view label) const {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  // Any label other than the configured one gets nothing. The configured label always gets a
  // handle, whether the window is open or not.
  if (label != core->config.window.label) return std::nullopt;
  return core->window_handle();
}

// The lock covers only the lookup. The returned pointer keeps the state alive after the lock is
// released.
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  auto core = core_.lock();
  if (!core) return nullptr;
  std::lock_guard lock(core->state_mutex);
  auto it = core->states.find(type);
  return it == core->states.end() ? nullptr : it->second;
}

Runtime& AppHandle::runtime() const {
  auto core = core_.lock();
  // A handle outliving its application is a programming error.
  if (!core) std::terminate();
  std::lock_guard lock(core->runtime_mutex);
  // The runtime is built lazily under the lock, so concurrent first calls make only one Runtime.
  if (!core->runtime) core->runtime = std::make_unique<Runtime>(core->runtime_options);
  return *core->runtime;
}

Result<void, std::string> AppHandle::build_tray(TraySpec spec) const {
  auto core = core_.lock();
  if (!core) return unexpected(std::string("the application has ended"));
  // The tray is refused off the main thread rather than queued. A second build replaces the first
  // tray.
  if (!core->on_main_thread()) {
    return unexpected(std::string("the tray can only be built on the main thread"));
  }
  auto tray = Tray::build(core->config.identifier, std::move(spec), *this);
  if (!tray) return unexpected(std::move(tray).error());
  core->tray = std::move(tray).value();
  return {};
}

std::optional<std::filesystem::path> AppHandle::pick_folder(FolderPickerOptions options) const {
  auto core = core_.lock();
  // On the main thread this answers nothing at once, because waiting there would block the loop
  // that must show the picker.
  if (!core || core->on_main_thread()) return std::nullopt;
  auto pick = std::make_shared<detail::FolderPick>();
  auto answer = pick->answer.get_future();
  bool posted = core->queue.post([weak = core_, options = std::move(options), pick]() mutable {
    auto core = weak.lock();
    if (!core) return pick->finish(std::nullopt);
    core->pick_folder(std::move(options), pick);
  });
  // Only the queued task may keep the pick alive: dropped unrun, it answers.
  pick.reset();
  core.reset();
  // A refused post has already dropped the task, and with it the last owner of the pick, so the
  // FolderPick destructor has set the promise.
  if (!posted) return std::nullopt;
  // Blocks until the main thread calls finish, or until a dropped task answers nothing.
  return answer.get();
}

bool AppHandle::write_clipboard_text(std::string text) const {
  auto core = core_.lock();
  if (!core) return false;
  // The length is passed explicitly, so the text is not cut short at an embedded NUL.
  return core->on_main([text = std::move(text)] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
  });
}

// ---- Application -----------------------------------------------------------

Application::Application(DesktopConfig config, RuntimeOptions runtime)
    : core_(std::make_shared<detail::AppCore>(std::move(config), runtime)) {}

Application::~Application() {
  // The queue closes first so later posts fail. The runtime is moved out under the lock and shut
  // down after the lock is released.
  core_->queue.close();
  std::unique_ptr<Runtime> runtime;
  {
    std::lock_guard lock(core_->runtime_mutex);
    runtime = std::move(core_->runtime);
  }
  if (runtime) runtime->shutdown();
}

void Application::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(core_->state_mutex);
  core_->states[type] = std::move(state);
}

void Application::on_command(CommandDispatch dispatch) { core_->dispatch = std::move(dispatch); }
void Application::on_setup(SetupStep setup) { core_->setup = std::move(setup); }
void Application::on_window_event(WindowEventHandler handler) {
  core_->window_events = std::move(handler);
}
void Application::on_listen(ListenHandler handler) { core_->listen_handler = std::move(handler); }

AppHandle Application::handle() const { return core_->handle(); }

Result<int, std::string> Application::run() {
  auto& core = *core_;
  // exchange makes run() once-only even across threads.
  if (core.started.exchange(true)) return unexpected(std::string("the application has already run"));
  core.main_thread.store(std::this_thread::get_id());

  count_unsupported_extents_requests();
  if (!gtk_init_check(nullptr, nullptr)) {
    // Every early return closes the queue, so handles see their posts fail instead of queueing
    // tasks that would never run.
    core.queue.close();
    return unexpected(std::string("failed to initialize GTK (no display available)"));
  }
  tolerate_vanished_windows();
  if (core.config.window.icon && !core.config.window.icon->valid()) {
    core.queue.close();
    return unexpected(std::string("invalid window icon: RGBA data does not match its size"));
  }
  if (auto prepared = core.prepare_window(); !prepared) {
    core.queue.close();
    return unexpected(std::move(prepared).error());
  }
  // The setup step runs first once the loop turns, before any queued task and
  // before the window opens: the tray and what setup starts do not wait for
  // the web view (the slowest part of start-up).
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer raw) -> gboolean {
        auto* core = static_cast<detail::AppCore*>(raw);
        if (core->setup) {
          std::optional<std::string> failure;
          try {
            auto done = core->setup(core->handle());
            if (!done) failure = done.error();
          } catch (const std::exception& error) {
            failure = error.what();
          }
          // An error result and a thrown exception both record the message and quit with 101.
          // run() then returns the message, not the code.
          if (failure) {
            core->fatal = "setup step failed: " + *failure;
            core->quit_loop(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      &core, nullptr);
  // Then the window, in the same turn of the loop (same priority, added
  // after), unless setup failed.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer raw) -> gboolean {
        auto* core = static_cast<detail::AppCore*>(raw);
        // Skipped after a failed setup, since quit has already been requested.
        if (!core->fatal) core->show_window(true);
        return G_SOURCE_REMOVE;
      },
      &core, nullptr);

  // loop_running limits gtk_main_quit to the time gtk_main is running. teardown runs on this
  // thread after gtk_main returns.
  core.loop_running = true;
  gtk_main();
  core.loop_running = false;
  core.teardown();

  if (core.fatal) return unexpected(*core.fatal);
  return core.exit_code;
}

}  // namespace vorlind::desktop

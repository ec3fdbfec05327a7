// Test-only program: runs the desktop layer with the fixture page and a
// scripted command handler. It writes one JSON line to standard output for
// everything the tests watch, and takes commands on standard input.
//
//   vorlind_desktop_probe --assets DIR [--mode page|storage] [--storage-value V]
//                         [--clipboard-text T] [--fail-setup]
#include "platform/desktop/application.h"
#include "util/app_identity.h"

#ifdef VORLIND_PROBE_WITH_CONTEXT
#include "platform/desktop/context_adapter.h"
#endif

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

using vorlind::desktop::AppHandle;
using vorlind::desktop::Json;
namespace desktop = vorlind::desktop;

namespace {

// Lines come from the main thread, the command-reading thread and blocking-pool threads, so one
// lock keeps each JSON line whole on standard output.
std::mutex output_mutex;

// The replace handler keeps invalid UTF-8 from throwing, and std::endl flushes so the test,
// reading the pipe line by line, sees each line as soon as it is written.
void say(const Json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// Defaults used when a flag is absent; main ignores any argument it does not know.
struct Options {
  std::string assets;
  std::string mode = "page";
  std::string storage_value;
  std::string clipboard_text;
  bool fail_setup = false;
};

struct ProbeState {
  std::string name;
};

// Each of the four fixed files is keyed by its name with a leading slash, the form in which the
// assets callback looks paths up.
[[maybe_unused]] std::map<std::string, std::string> read_assets(const std::string& folder) {
  std::map<std::string, std::string> assets;
  for (const char* name : {"index.html", "main.js", "styles.css", "icon.png"}) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    assets["/" + std::string(name)] = bytes.str();
  }
  return assets;
}

// A 70 x 44 picture: opaque dark key-coloured block on transparency.
desktop::RgbaImage tray_picture() {
  desktop::RgbaImage image;
  image.width = 70;
  image.height = 44;
  image.rgba.resize(70 * 44 * 4, 0);
  // Rows 10 to 33 and columns 4 to 65 form a 62 x 24 block; pixel (4, 10) starts at byte (10 * 70
  // + 4) * 4 = 2816.
  for (std::uint32_t y = 10; y < 34; ++y) {
    for (std::uint32_t x = 4; x < 66; ++x) {
      auto* pixel = &image.rgba[(y * 70 + x) * 4];
      pixel[0] = 30, pixel[1] = 34, pixel[2] = 40, pixel[3] = 255;
    }
  }
  return image;
}

[[maybe_unused]] desktop::RgbaImage window_icon() {
  desktop::RgbaImage image;
  image.width = 16;
  image.height = 16;
  // Every byte is 200, alpha included.
  image.rgba.assign(16 * 16 * 4, 200);
  return image;
}

// Each command name gets its own answer, and a name matched by no branch is rejected; the test
// checks the exact reply for each branch.
void dispatch(const AppHandle& app, desktop::Invocation call, desktop::Responder reply,
              const Options& options) {
  const std::string& name = call.command;
  if (name == "echo") return reply.resolve(call.args);
  if (name == "fail") return reply.reject("probe failure: \"quoted\" text");
  // The test expects the page to receive "Command drop ended without a reply".
  if (name == "drop") return;  // the responder goes away unanswered
  if (name == "throw") throw std::runtime_error("probe handler threw");
  if (name == "state") {
    auto state = app.state<ProbeState>();
    // A null state answers JSON null instead of failing.
    return reply.resolve(state ? Json(state->name) : Json(nullptr));
  }
  if (name == "probe_config") {
    Json config = Json::object();
    config["mode"] = options.mode;
    config["storageValue"] = options.storage_value;
    config["clipboardText"] = options.clipboard_text;
    return reply.resolve(config);
  }
  if (name == "report") {
    Json line = Json::object();
    // A missing "name" reports an empty string, and a missing "value" reports null.
    line["report"] = call.args.value("name", "");
    line["value"] = call.args.contains("value") ? call.args["value"] : Json(nullptr);
    say(line);
    return reply.resolve(nullptr);
  }
  if (name == "late") {
    // Answered from a blocking-pool thread, after this call has returned.
    app.runtime().spawn_blocking([reply, main = std::this_thread::get_id()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Json answer = Json::object();
      answer["offMain"] = std::this_thread::get_id() != main;
      reply.resolve(answer);
    });
    return;
  }
  if (name == "emit_burst") {
    std::string event = call.args.value("event", "tick");
    int count = call.args.value("count", 0);
    // The coroutine takes its inputs as parameters, not captures: the lambda object is a temporary
    // gone after this statement, while parameters are copied into the coroutine frame.
    app.runtime().spawn([](AppHandle app, std::string event, int count,
                           desktop::Responder reply) -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) app.emit(event, i);
      reply.resolve(count);
      co_return;
    }(app, event, count, reply));
    return;
  }
  if (name == "emit_flood") {
    int count = call.args.value("count", 0);
    // Clamped to at least 1 so the modulo below never divides by zero.
    int every = std::max(1, call.args.value("every", 1));
    app.runtime().spawn([](AppHandle app, int count, int every, desktop::Responder reply) -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        app.emit("activity", i);
        // With every = 100, prompts follow activities 99, 199, ... 2999, the list the test
        // expects.
        if (i % every == every - 1) app.emit("pin-prompt", i);
      }
      reply.resolve(count);
      co_return;
    }(app, count, every, reply));
    return;
  }
  // The page sees, for example, "Command nope not found".
  reply.reject("Command " + name + " not found");
}

// Commands from the test, one a line, read on a thread of their own.
void read_commands(AppHandle app) {
  // The loop ends when standard input closes; an unknown verb is ignored, and a missing word
  // leaves its default (xid 0, exit code 0, empty string).
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "ping") {
      Json pong = Json::object();
      pong["event"] = "pong";
      pong["windowKnown"] = app.window("main").has_value();
      say(pong);
    } else if (verb == "show" || verb == "hide" || verb == "focus") {
      auto window = app.window("main");
      // Without a known window the command is dropped silently.
      if (!window) continue;
      if (verb == "show") window->show();
      if (verb == "hide") window->hide();
      if (verb == "focus") window->set_focus();
    } else if (verb == "destroy-and-show") {
      // Another client destroys the window's X window, and the window is
      // asked for at once, in the same turn of the main loop: before GTK can
      // have read the DestroyNotify.
      unsigned long xid = 0;
      words >> xid;
      // Run on the main thread so the destroy and the show happen in one turn of its loop.
      app.run_on_main([app, xid] {
        // A separate display connection acts as the outside client; XSync waits until the server
        // has carried out the destroy before the window is asked for.
        if (Display* other = XOpenDisplay(nullptr)) {
          XDestroyWindow(other, xid);
          XSync(other, False);
          XCloseDisplay(other);
        }
        auto window = app.window("main");
        if (!window) return;
        window->show();
        window->set_focus();
      });
    } else if (verb == "emit") {
      std::string event;
      words >> event;
      app.emit(event, "from-test");
    } else if (verb == "pick-folder") {
      std::string start;
      words >> start;
      // The picker waits for the user, so it runs on a blocking-pool thread and reports from
      // there; a dismissed picker reports folder as null.
      app.runtime().spawn_blocking([app, start] {
        auto folder = app.pick_folder({"Choose a folder", std::filesystem::path(start)});
        Json picked = Json::object();
        picked["event"] = "picked";
        picked["folder"] = folder ? Json(folder->string()) : Json(nullptr);
        say(picked);
      });
    } else if (verb == "exit") {
      int code = 0;
      words >> code;
      app.exit(code);
    }
  }
}

#ifdef VORLIND_PROBE_WITH_CONTEXT
// The configuration the program itself uses: read from a context generated
// over the fixture page.
desktop::DesktopConfig probe_config(const Options&) {
  // The context is built from the embedded assets, so the --assets folder is not read in this
  // build.
  auto context = std::make_shared<const vorlind::AppContext>(
      vorlind::generated_context(vorlind::embedded_assets()));
  return desktop::desktop_config_from(context);
}
#else
desktop::DesktopConfig probe_config(const Options& options) {
  auto assets = read_assets(options.assets);
  desktop::DesktopConfig config;
  config.identifier = std::string(vorlind::kAppIdentifier);
  config.window.title = "Oru_Vorlind probe";
  config.window.width = 1080;
  config.window.height = 720;
  config.window.min_width = 880;
  config.window.min_height = 580;
  config.window.theme = desktop::WindowTheme::Light;
  config.window.icon = window_icon();
  // The test expects this policy to allow the page's own script, stylesheet, images and data
  // images, and to refuse inline script, eval, style attributes and fetch.
  config.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src ipc: "
      "http://ipc.localhost; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
      "form-action 'none'; frame-src 'none'";
  // The map is copied into the callback, so it outlives probe_config; each asset is given an empty
  // second field.
  config.assets = [assets](std::string_view path) -> std::optional<desktop::Asset> {
    auto it = assets.find(std::string(path));
    if (it == assets.end()) return std::nullopt;
    return desktop::Asset{it->second, ""};
  };
  config.plugin_permission =
      [](const desktop::PermissionQuery& query) -> std::optional<std::string> {
    static const std::set<std::string_view> allowed{"plugin:clipboard-manager|write_text",
                                                    "plugin:event|listen",
                                                    "plugin:event|unlisten"};
    // Only the three listed commands, from the window labelled main and a local origin, return
    // nullopt, which lets them through; every other query gets the not-allowed-by-ACL refusal.
    if (allowed.contains(query.command) && query.window_label == "main" && query.local) {
      return std::nullopt;
    }
    return desktop::not_allowed_by_acl(query.command);
  };
  return config;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A flag given last with no value reads as an empty string, and i is not advanced past the
    // end.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--assets") options.assets = next();
    else if (arg == "--mode") options.mode = next();
    else if (arg == "--storage-value") options.storage_value = next();
    else if (arg == "--clipboard-text") options.clipboard_text = next();
    else if (arg == "--fail-setup") options.fail_setup = true;
  }

  desktop::DesktopConfig config = probe_config(options);
  // The test's sealedEcho expects a "pin" value in the echoed arguments that the page itself did
  // not pass.
  config.sealed_arguments = {"pin"};
  config.window_program = VORLIND_WINDOW_PROGRAM;
  // Only "activity" events are listed as droppable, so under the flood some activity events may be
  // lost while every "pin-prompt" arrives.
  config.events.droppable = {"activity"};
  desktop::Application app(std::move(config));
  app.manage(std::make_shared<ProbeState>(ProbeState{"managed probe state"}));
  // Options is captured by reference; it lives in main for the whole run.
  app.on_command([&options](const AppHandle& handle, desktop::Invocation call,
                            desktop::Responder reply) {
    dispatch(handle, std::move(call), std::move(reply), options);
  });
  app.on_setup([&options](const AppHandle& handle) -> vorlind::Result<void, std::string> {
    // The test expects exit code 101 and "setup step failed: probe setup refused" on standard
    // error.
    if (options.fail_setup) return vorlind::unexpected(std::string("probe setup refused"));
    desktop::TraySpec tray;
    tray.items = {{"open", "Open Oru_Vorlind"}, {"quit", "Quit (stops SSH agent)"}};
    tray.icon = tray_picture();
    tray.tooltip = "Oru_Vorlind SSH agent running";
    tray.on_menu = [](const AppHandle& app, std::string_view id) {
      Json line = Json::object();
      line["event"] = "tray-menu";
      line["id"] = std::string(id);
      say(line);
      if (id == "open") {
        if (auto window = app.window("main")) {
          window->show();
          window->set_focus();
        }
      } else if (id == "quit") {
        app.exit(0);
      }
    };
    // A tray that cannot be built becomes the setup error, and "setup" is then never reported.
    if (auto built = handle.build_tray(std::move(tray)); !built) return built;
    Json line = Json::object();
    line["event"] = "setup";
    line["mainThread"] = handle.on_main_thread();
    say(line);
    return {};
  });
  app.on_window_event([](const AppHandle&, const desktop::WindowHandle& window,
                         desktop::WindowEvent& event) {
    // A destroyed window is only reported; its label stays known, as the later ping shows.
    if (event.kind() == desktop::WindowEvent::Kind::Destroyed) {
      Json line = Json::object();
      line["event"] = "window-destroyed";
      line["window"] = window.label();
      say(line);
      return;
    }
    if (event.kind() != desktop::WindowEvent::Kind::CloseRequested) return;
    Json line = Json::object();
    line["event"] = "close-requested";
    line["window"] = window.label();
    say(line);
    // Hiding and preventing the close keep the window alive, so a later "ping" still finds it and
    // the tray's "open" can show it again.
    window.hide();
    event.prevent_close();
  });

  // The reader thread is detached with its own handle copy; it blocks on standard input and is
  // never joined.
  std::thread(read_commands, app.handle()).detach();
  auto result = app.run();
  if (!result) {
    std::cerr << "error while running Vorlind: " << result.error() << std::endl;
    // Failed runs, including a display GTK cannot open, exit with 101 after the error text.
    return 101;
  }
  Json line = Json::object();
  line["event"] = "exit";
  // The run's code is reported and returned, so "exit 7" ends the probe with status 7.
  line["code"] = *result;
  say(line);
  return *result;
}

/*
 * Builds a throwaway desktop for tests: Xvfb, a D-Bus session daemon and openbox, each a
 * ChildProcess logging into a temporary folder. ChildProcess wraps posix_spawnp with optional
 * stdin and stdout pipes, reads lines with deadlines, and stops a child with SIGTERM and then
 * SIGKILL; run_capture builds on it. Servers report their display number or bus address on
 * descriptor 3, and spawn_announcing reads that before the session moves on.
 * FakeStatusNotifierWatcher serves its D-Bus object from its own GLib main loop on a worker thread
 * and records registered tray items under a mutex. The calling thread then reads the first item's
 * properties and dbusmenu layout over the same connection.
 */
#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

// The parent's environment, copied by merged_environment as the base for every child.
extern char** environ;

namespace vorlind::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A map lets an override replace the inherited value of the same name, and it sorts the result;
// e.g. PATH=/usr/bin with {"DISPLAY", ":5"} gives "DISPLAY=:5", "PATH=/usr/bin".
std::vector<std::string> merged_environment(const Environment& overrides) {
  Environment all;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    // Splitting at the first '=' keeps values that themselves contain '='; entries without '=' are
    // dropped.
    auto equals = text.find('=');
    if (equals != std::string::npos) all[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) all[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

// The pointers aim into the strings' buffers, so the vector must stay alive and unchanged while
// they are used. The trailing nullptr ends the argv/envp array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads one line from a descriptor written once by a starting server.
std::optional<std::string> read_announcement(int fd, std::chrono::milliseconds timeout) {
  // Chunks accumulate until a newline; e.g. Xvfb writing "5\n" gives "5".
  std::string text;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // The poll wait is at least 1 ms. A timeout or an interrupted poll goes back to the deadline
    // check.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char chunk[256];
    ssize_t n = read(fd, chunk, sizeof chunk);
    // End of file or a read error ends the wait early: the server closed the descriptor or exited
    // without announcing.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (auto newline = text.find('\n'); newline != std::string::npos) return text.substr(0, newline);
  }
  return std::nullopt;
}

// Starts a server that announces itself on descriptor 3 (Xvfb -displayfd,
// dbus-daemon --print-address).
std::unique_ptr<ChildProcess> spawn_announcing(std::vector<std::string> argv,
                                               const std::filesystem::path& log,
                                               std::optional<std::string>* announcement) {
  int fds[2];
  // O_CLOEXEC keeps the read end out of the child. The write end reaches it only as descriptor 3,
  // because dup2 clears close-on-exec on the copy.
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  auto child = std::make_unique<ChildProcess>(argv, Environment{}, false, log, fds[1]);
  // Closing our copy of the write end lets the read see end of file as soon as the child drops its
  // copy, instead of waiting the full 20 s.
  close(fds[1]);
  *announcement = read_announcement(fds[0], std::chrono::seconds(20));
  close(fds[0]);
  // The child is returned even when nothing was announced; callers decide from *announcement.
  return child;
}

// openbox counts as running once the root window carries _NET_SUPPORTING_WM_CHECK holding one
// window.
bool window_manager_running(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // count stays 0 until the property exists with type XA_WINDOW.
  bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &count, &after, &data) == Success &&
               count == 1;
  if (data) XFree(data);
  XCloseDisplay(x);
  return found;
}

}  // namespace

// ---- ChildProcess ----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& overrides,
                           bool pipes, const std::filesystem::path& log, int descriptor_3) {
  // The file actions run in the child in the order they are added.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (pipes) {
    // Returning here leaves pid_ at -1, so wait() answers nothing and terminate() does nothing.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    // Only the dup2'd copies on 0 and 1 survive the exec; the originals are close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    // Without pipes, stdin reads from /dev/null and stdout is appended to the log, created with
    // mode 0600 if absent.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.empty() ? "/dev/null" : log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (descriptor_3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor_3, 3);
  // Standard error always goes to the log or /dev/null, in pipe mode too.
  posix_spawn_file_actions_addopen(&actions, 2, log.empty() ? "/dev/null" : log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // These copies give pointers() writable buffers, and they must outlive the posix_spawnp call.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(overrides);
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(env);
  // argv[0] is searched for in PATH; a failed spawn marks the process as never started.
  if (posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                   env_pointers.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's pipe ends so that out_ reaches end of file when the child exits;
  // it keeps the stdin write end and the stdout read end.
  if (pipes) {
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }
}

ChildProcess::~ChildProcess() {
  // The child is stopped before the pipes are closed.
  terminate();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool ChildProcess::write_line(const std::string& line) {
  if (in_ < 0) return false;
  std::string text = line + "\n";
  // A single write; a short write counts as failure.
  return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Complete buffered lines are handed out before any new read, so one read holding several
    // lines serves several calls.
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // After end of output, leftover text without a newline becomes the last line, and the call
    // after that returns nothing.
    if (out_ < 0 && !buffer_.empty()) {  // a last line without its newline
      std::string line;
      line.swap(buffer_);
      return line;
    }
    if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    // End of file or a read error closes out_, and the loop then drains whatever is buffered.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // The status is cached, because a reaped pid cannot be waited for again.
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // e.g. exit(2) gives 2, and death by SIGTERM (15) gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A zero-timeout wait also reaps an exited child and caches its status.
bool ChildProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

void ChildProcess::terminate() {
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGTERM);
  // The process gets 3 s to exit after SIGTERM before SIGKILL.
  if (!wait(std::chrono::seconds(3))) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(3));
  }
}

std::string run_capture(const std::vector<std::string>& argv, const Environment& overrides,
                        int* exit_code) {
  ChildProcess child(argv, overrides, true);
  std::string out;
  while (auto line = child.read_line(std::chrono::seconds(10))) out += *line + "\n";
  auto code = child.wait(std::chrono::seconds(10));
  // -1 when the child did not start or did not exit within 10 s; the destructor then stops it.
  if (exit_code) *exit_code = code.value_or(-1);
  return out;
}

// ---- DesktopSession --------------------------------------------------------

DesktopSession::DesktopSession(bool accessible, std::optional<OtherUser> bus_user) : accessible_(accessible) {
  char folder[] = "/tmp/vorlind-desktop-session-XXXXXX";
  // On failure every field stays empty and ready() is false.
  if (!mkdtemp(folder)) return;
  logs_ = folder;
  std::optional<std::string> number;
  // -displayfd 3 makes Xvfb pick a free display and write its number on descriptor 3. -noreset
  // keeps the server from resetting when its last client disconnects.
  xvfb_ = spawn_announcing({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24",
                            "-nolisten", "tcp", "-noreset"},
                           logs_ / "xvfb.log", &number);
  if (!number) return;
  // e.g. an announced "5" becomes ":5".
  display_ = ":" + *number;

  std::vector<std::string> bus_command{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"};
  if (bus_user) {
    // A bus admits only its own user unless told otherwise: this process
    // (root) is let in too. The user reads the configuration through the
    // folder.
    const std::filesystem::path config = logs_ / "session-bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <include>/usr/share/dbus-1/session.conf</include>\n"
                             "  <policy context=\"default\"><allow user=\"root\"/></policy>\n"
                             "</busconfig>\n";
    namespace fs = std::filesystem;
    // The folder becomes 0711 so the other user can reach the config by its path without listing
    // the folder.
    fs::permissions(logs_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // The run_as prefix launches dbus-daemon as that user with the generated config, which
    // includes the standard session config, instead of --session.
    bus_command = bus_user->run_as();
    bus_command.insert(bus_command.end(), {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                           "--nopidfile", "--print-address=3"});
  }
  std::optional<std::string> address;
  bus_ = spawn_announcing(bus_command, logs_ / "dbus.log", &address);
  // Without a bus address no window manager is started, and ready() stays false.
  if (!address) return;
  bus_address_ = *address;

  window_manager_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"openbox", "--sm-disable"},
      Environment{{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_address_}}, false,
      logs_ / "openbox.log");
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // Polls every 20 ms for up to 20 s; wm_ready_ stays false if the check never succeeds.
  while (Clock::now() < deadline && !(wm_ready_ = window_manager_running(display_))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

DesktopSession::~DesktopSession() {
  // Children are stopped in this order: window manager, bus, then X server. Each ChildProcess
  // destructor terminates its child.
  window_manager_.reset();
  bus_.reset();
  xvfb_.reset();
  std::error_code ignored;
  if (!logs_.empty()) std::filesystem::remove_all(logs_, ignored);
}

Environment DesktopSession::environment() const {
  Environment environment{
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"GDK_BACKEND", "x11"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
  };
  // Without accessibility, NO_AT_BRIDGE and GTK_A11Y=none keep started programs off the
  // accessibility bus.
  if (!accessible_) {
    environment["NO_AT_BRIDGE"] = "1";
    environment["GTK_A11Y"] = "none";
  }
  return environment;
}

namespace {
// A window that has gone is an answer here (not viewable, nothing sent),
// never an X error that ends the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

bool window_viewable(const std::string& display, unsigned long window) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  // The handler is process-wide; it is restored only after XCloseDisplay, so errors flushed on
  // close are ignored too.
  auto previous = XSetErrorHandler(ignore_x_errors);
  XWindowAttributes attributes{};
  // False when the window is gone (the request fails) or its map state is not IsViewable.
  bool shown = XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable;
  XCloseDisplay(x);
  XSetErrorHandler(previous);
  return shown;
}

bool request_window_close(const std::string& display, unsigned long window) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  auto previous = XSetErrorHandler(ignore_x_errors);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // l[0] names the WM_DELETE_WINDOW protocol and l[1] carries CurrentTime as the timestamp.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With NoEventMask the event goes to the client that created the window.
  bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
  // XSync delivers the event, and any error, before the connection closes.
  XSync(x, False);
  XCloseDisplay(x);
  XSetErrorHandler(previous);
  return sent;
}

// ---- FakeStatusNotifierWatcher ---------------------------------------------

namespace {
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in" name="service"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in" name="service"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";
}  // namespace

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& bus_address) {
  // The constructor blocks until serve() sets started_, so ready() reflects the result of
  // registration when it returns.
  thread_ = std::thread(&FakeStatusNotifierWatcher::serve, this, bus_address);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return started_; });
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  // loop_ is set only after a successful start. The quit is posted onto the worker's context,
  // where the loop runs.
  if (loop_) {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
  }
  if (thread_.joinable()) thread_.join();
}

void FakeStatusNotifierWatcher::serve(std::string bus_address) {
  // Pushing a private context as thread default makes the connection dispatch its method and
  // property callbacks on this worker thread.
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  bool ok = connection != nullptr;
  if (ok) {
    static const GDBusInterfaceVTable vtable = {&FakeStatusNotifierWatcher::on_call,
                                                &FakeStatusNotifierWatcher::on_get_property,
                                                nullptr, {}};
    ok = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                           node->interfaces[0], &vtable, this, nullptr,
                                           nullptr) != 0;
  }
  if (ok) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    ok = result == 1;  // primary owner
  }
  g_clear_error(&error);
  if (ok) loop_ = g_main_loop_new(context_, FALSE);
  {
    std::lock_guard lock(mutex_);
    // connection_ is published under the mutex before the notify; it stays null on failure, so
    // ready() is false.
    connection_ = ok ? connection : nullptr;
    started_ = true;
  }
  changed_.notify_all();
  // Blocks here, serving calls, until the destructor quits the loop.
  if (ok) g_main_loop_run(loop_);
  if (loop_) g_main_loop_unref(loop_);
  g_dbus_node_info_unref(node);
  // The connection is closed even when registration failed.
  if (connection) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void FakeStatusNotifierWatcher::on_call(GDBusConnection* connection, const gchar* sender,
                                        const gchar*, const gchar*, const gchar* method,
                                        GVariant* parameters, GDBusMethodInvocation* invocation,
                                        gpointer raw) {
  auto* self = static_cast<FakeStatusNotifierWatcher*>(raw);
  // Any other method, such as RegisterStatusNotifierHost, only gets the empty reply.
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // Items register by bus name or by object path on the caller's connection.
    std::string bus = sender;
    std::string path = "/StatusNotifierItem";
    // e.g. ":1.42" sending "/Item" records (":1.42", "/Item"); sending a bus name records that
    // name with "/StatusNotifierItem".
    if (service[0] == '/') path = service;
    else bus = service;
    {
      std::lock_guard lock(self->mutex_);
      // Repeated registrations are appended again; order is kept, so front() is always the first
      // registration.
      self->items_.emplace_back(bus, path);
    }
    self->changed_.notify_all();
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (bus + path).c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeStatusNotifierWatcher::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                                     const gchar*, const gchar* name, GError**,
                                                     gpointer raw) {
  auto* self = static_cast<FakeStatusNotifierWatcher*>(raw);
  // The watcher always reports a host as registered, so items see a tray present.
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Any other property name gets the list of registered items.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(self->mutex_);
  for (const auto& [bus, path] : self->items_) {
    g_variant_builder_add(&builder, "s", (bus + path).c_str());
  }
  return g_variant_builder_end(&builder);
}

std::optional<std::pair<std::string, std::string>> FakeStatusNotifierWatcher::wait_for_item(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested first, so a zero timeout returns at once when an item exists.
  if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

std::optional<std::string> FakeStatusNotifierWatcher::item_string_property(
    const std::string& name) {
  // Zero timeout: no waiting, only the first item already registered.
  auto item = wait_for_item(std::chrono::milliseconds(0));
  if (!item || !connection_) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item->first.c_str(), item->second.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> text;
  // Only string and object-path values produce text; the Menu property is an object path.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::vector<TrayMenuEntry> FakeStatusNotifierWatcher::menu() {
  std::vector<TrayMenuEntry> entries;
  auto item = wait_for_item(std::chrono::milliseconds(0));
  auto menu_path = item_string_property("Menu");
  if (!item || !menu_path) return entries;
  const gchar* no_properties[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item->first.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return entries;
  // Child 1 is the root layout, and its child 2 is the children array, each entry boxed in a
  // variant.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    gboolean visible = TRUE;
    // visible stays TRUE when the entry does not set it.
    g_variant_lookup(properties, "visible", "b", &visible);
    // Entries without a label, or marked invisible, are skipped.
    if (g_variant_lookup(properties, "label", "&s", &label) && visible) {
      entries.push_back({id, decode_mnemonic_label(label)});
    }
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

bool FakeStatusNotifierWatcher::click(int id) {
  auto item = wait_for_item(std::chrono::milliseconds(0));
  auto menu_path = item_string_property("Menu");
  if (!item || !menu_path) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item->first.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

std::string decode_mnemonic_label(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // A lone trailing '_' is kept; e.g. "_Open" gives "Open", "Save__As" gives "Save_As", "End_"
    // stays "End_".
    if (label[i] == '_' && i + 1 < label.size()) {
      out.push_back(label[++i]);  // "__" gives "_", "_x" gives "x"
    } else {
      out.push_back(label[i]);
    }
  }
  return out;
}

}  // namespace vorlind::testing

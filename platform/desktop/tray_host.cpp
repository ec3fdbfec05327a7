/*
 * Tracks whether anything can show the tray item. The constructor opens the session bus, asks the
 * StatusNotifier watcher once and synchronously whether a host is registered, then keeps
 * Watch::host current: the watcher's name appearing triggers a re-read, its vanishing clears the
 * flag, and each StatusNotifierHost signal it sends triggers an asynchronous re-read. present()
 * combines that cached flag with a live check of the X11 tray selection. Watch lives on the heap
 * so the address given to GLib as user data stays fixed, and the destructor cancels pending reads
 * before it drops the watches and the bus.
 */
#include "platform/desktop/tray_host.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <string>

namespace vorlind::desktop {

namespace {
// The watcher's bus name and object path, and the boolean property read from it through
// org.freedesktop.DBus.Properties.Get.
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kHostRegistered[] = "IsStatusNotifierHostRegistered";

// An XEmbed tray manager owns the screen's _NET_SYSTEM_TRAY_S<n> selection.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // One selection per screen: on screen 0 the name is _NET_SYSTEM_TRAY_S0.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  // With only_if_exists True no atom is created; when none exists, nothing has ever named the
  // selection, so no tray can own it.
  Atom atom = XInternAtom(x, selection.c_str(), True);
  return atom != None && XGetSelectionOwner(x, atom) != None;
}
}  // namespace

struct TrayHosts::Watch {
  GDBusConnection* bus = nullptr;
  guint name_watch = 0;
  guint signal_watch = 0;
  bool host = false;
  GCancellable* reading = nullptr;

  static void got(GObject* source, GAsyncResult* result, gpointer raw) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Only the destructor cancels, and by then raw points to a Watch about to be freed, so it is
    // not touched.
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the watch has gone
    }
    auto* self = static_cast<Watch*>(raw);
    // Any other failure (no watcher, timeout, error reply) counts as no host.
    self->host = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      // A reply holding something other than a boolean also counts as no host.
      self->host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    g_clear_error(&error);
  }

  // Reads whether a host is registered; the answer lands later.
  void read() {
    if (!bus) return;
    // Asynchronous with a two-second timeout, and cancellable through reading so that a reply
    // arriving after the destructor never reaches the Watch.
    g_dbus_connection_call(bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcher, kHostRegistered), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 2000, reading, got, this);
  }

  // The same, waiting for the answer (at start, at most `timeout_ms`).
  void read_now(int timeout_ms) {
    if (!bus) return;
    GVariant* reply = g_dbus_connection_call_sync(bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", kWatcher, kHostRegistered),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                  nullptr, nullptr);
    host = false;
    if (!reply) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
};

TrayHosts::TrayHosts() : watch_(std::make_unique<Watch>()) {
  Watch& watch = *watch_;
  watch.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!watch.bus) return;
  watch.reading = g_cancellable_new();
  // Sets host before anyone can ask present(). It waits at most a second, and without a watcher
  // the call fails and host stays false.
  watch.read_now(1000);
  // The appeared callback re-reads once the watcher holds its name; the vanished callback clears
  // host, since without a watcher no host is registered.
  watch.name_watch = g_bus_watch_name_on_connection(
      watch.bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer raw) { static_cast<Watch*>(raw)->read(); },
      [](GDBusConnection*, const gchar*, gpointer raw) { static_cast<Watch*>(raw)->host = false; }, &watch,
      nullptr);
  // Hosts register (and, with some watchers, unregister) while the watcher runs.
  watch.signal_watch = g_dbus_connection_signal_subscribe(
      watch.bus, nullptr, kWatcher, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer raw) {
        // Filtered to the watcher's name and path. Any signal whose name starts with
        // StatusNotifierHost leads to a fresh read rather than being taken as the answer itself.
        if (g_str_has_prefix(signal, "StatusNotifierHost")) static_cast<Watch*>(raw)->read();
      },
      &watch, nullptr);
}

TrayHosts::~TrayHosts() {
  Watch& watch = *watch_;
  if (watch.reading) {
    // Cancelled first, so a Get still in flight ends with CANCELLED and got() returns before the
    // Watch is freed after this body.
    g_cancellable_cancel(watch.reading);
    g_object_unref(watch.reading);
  }
  if (watch.name_watch) g_bus_unwatch_name(watch.name_watch);
  if (watch.bus && watch.signal_watch) g_dbus_connection_signal_unsubscribe(watch.bus, watch.signal_watch);
  if (watch.bus) g_object_unref(watch.bus);
}

// The X11 check runs on each call and is never cached; without an X11 display it is false.
bool TrayHosts::present() const { return watch_->host || xembed_tray_present(); }

}  // namespace vorlind::desktop

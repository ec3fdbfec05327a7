#include "platform/desktop/single_instance.h"

#include <gio/gio.h>

#include <algorithm>

namespace vorlind::desktop {

namespace {

constexpr int kAttempts = 3;
// Long enough for a first copy still busy starting (its loop answers once it
// turns), short enough that a stuck one does not hold the second start.
constexpr int kActivateTimeoutMs = 60000;

// The object path GApplication exports for an identifier.
std::string object_path(const std::string& identifier) {
  std::string path = "/" + identifier;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  return path;
}

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Asks the copy that owns the identifier to activate; its answer means it
// has handled the request.
bool activate_remote(GDBusConnection* bus, const std::string& identifier, std::string& detail) {
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
  if (const char* startup = g_getenv("DESKTOP_STARTUP_ID")) {
    g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, identifier.c_str(), object_path(identifier).c_str(),
                                                "org.freedesktop.Application", "Activate",
                                                g_variant_new("(a{sv})", &platform_data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateTimeoutMs, nullptr, &error);
  if (!reply) {
    detail = take_message(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

bool has_owner(GDBusConnection* bus, const std::string& identifier) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& identifier) {
  // A copy that ends while we hand over leaves the identifier free: try again.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (application_) g_object_unref(application_);
    application_ = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application_, "activate", G_CALLBACK(&SingleInstance::activated), this);
    GError* error = nullptr;
    if (!g_application_register(application_, nullptr, &error)) {
      // Registering as a second copy reads the first's actions: a failure
      // there is a first copy that does not answer.
      detail_ = take_message(error);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      role_ = bus && has_owner(bus, identifier) ? Role::NoAnswer : Role::NoBus;
      if (bus) g_object_unref(bus);
      return;
    }
    GDBusConnection* bus = g_application_get_dbus_connection(application_);
    if (!bus) {
      role_ = Role::NoBus;
      detail_ = "no session bus";
      return;
    }
    if (!g_application_get_is_remote(application_)) {
      role_ = Role::First;
      return;
    }
    if (activate_remote(bus, identifier, detail_)) {
      role_ = Role::HandedOver;
      return;
    }
    role_ = Role::NoAnswer;
    if (has_owner(bus, identifier)) return;
  }
}

SingleInstance::~SingleInstance() {
  if (application_) g_object_unref(application_);
}

void SingleInstance::on_activate(std::function<void()> handler) {
  handler_ = std::move(handler);
  if (pending_ && handler_) {
    pending_ = false;
    handler_();
  }
}

void SingleInstance::activated(GApplication*, void* raw) {
  auto* self = static_cast<SingleInstance*>(raw);
  if (!self->handler_) {
    self->pending_ = true;
    return;
  }
  self->handler_();
}

}  // namespace vorlind::desktop

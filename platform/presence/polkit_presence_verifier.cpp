#include "platform/presence/polkit_presence_verifier.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace vorlind::presence {
namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 0x1;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// A GCancellable that is cancelled when `stop` is requested, for as long as
// this object lives.
class StopCancellable {
 public:
  explicit StopCancellable(std::stop_token stop)
      : cancellable_(g_cancellable_new()), on_stop_(std::move(stop), Cancel{cancellable_.get()}) {}
  GCancellable* get() const { return cancellable_.get(); }
  bool cancelled() const { return g_cancellable_is_cancelled(cancellable_.get()); }

 private:
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const { g_cancellable_cancel(cancellable); }
  };
  std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
  std::stop_callback<Cancel> on_stop_;  // declared last: unregistered first
};

// A connection of our own to the system bus. A private connection never ends
// the process when the bus goes away (the shared one would).
Connection connect_system_bus(GCancellable* cancellable) {
  GError* raw_error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &raw_error);
  Error error(raw_error);
  if (address == nullptr) return nullptr;
  raw_error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &raw_error);
  g_free(address);
  Error connect_error(raw_error);
  return Connection(connection);
}

Variant call_authority(GDBusConnection* connection, const char* method, GVariant* parameters,
                       const GVariantType* reply_type, int timeout_ms, GCancellable* cancellable,
                       Error& error) {
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kAuthorityName, kAuthorityPath, kAuthorityInterface,
                                                method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                cancellable, &raw_error);
  error.reset(raw_error);
  return Variant(reply);
}

// Field 22 of /proc/self/stat (clock ticks after boot): with the pid it names
// this process and no later one that reuses the pid.
std::optional<std::uint64_t> own_start_time() {
  // Close-on-exec (a file stream would not be): a program started meanwhile
  // must not inherit it.
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string stat;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    stat.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // Fields 3 (state) to 21 come before the start time.
  for (int index = 3; index <= 21; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t start_time = 0;
  if (!(fields >> start_time)) return std::nullopt;
  return start_time;
}

GVariant* own_process_subject(std::uint64_t start_time) {
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(::getpid())));
  g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(start_time));
  g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(::getuid())));
  return g_variant_new("(sa{sv})", "unix-process", &subject);
}

}  // namespace

Availability PolkitPresenceVerifier::check_availability(std::stop_token cancel) {
  StopCancellable cancellable(std::move(cancel));
  Connection connection = connect_system_bus(cancellable.get());
  if (!connection) return Availability::DeviceNotPresent;
  Error error;
  Variant reply = call_authority(connection.get(), "EnumerateActions", g_variant_new("(s)", ""),
                                 G_VARIANT_TYPE("(a(ssssssuuua{ss}))"), -1, cancellable.get(), error);
  if (!reply) return Availability::DeviceNotPresent;
  Variant actions(g_variant_get_child_value(reply.get(), 0));
  const gsize count = g_variant_n_children(actions.get());
  for (gsize index = 0; index < count; ++index) {
    Variant action(g_variant_get_child_value(actions.get(), index));
    Variant id(g_variant_get_child_value(action.get(), 0));
    if (std::string_view(g_variant_get_string(id.get(), nullptr)) == kSignActionId) {
      return Availability::Available;
    }
  }
  return Availability::DeviceNotPresent;
}

Verification PolkitPresenceVerifier::request_verification(std::string_view, std::stop_token cancel) {
  // The consent message is not passed as a detail: polkitd refuses details
  // from every caller but root and the action's owner, so it would fail each
  // check of an ordinary user. The dialog shows the action's own message; the
  // PIN prompt that follows names the client, the key and the request.
  StopCancellable cancellable(std::move(cancel));
  auto start_time = own_start_time();
  if (!start_time) return Verification::Failed;
  Connection connection = connect_system_bus(cancellable.get());
  if (!connection) return cancellable.cancelled() ? Verification::Canceled : Verification::Failed;

  const std::string cancellation_id =
      "vorlind-" + std::to_string(::getpid()) + "-" + std::to_string(++checks_);
  GVariantBuilder no_details;
  g_variant_builder_init(&no_details, G_VARIANT_TYPE("a{ss}"));
  GVariant* parameters =
      g_variant_new("(@(sa{sv})sa{ss}us)", own_process_subject(*start_time), std::string(kSignActionId).c_str(),
                    &no_details, kAllowUserInteraction, cancellation_id.c_str());
  Error error;
  // No time limit of its own: the caller cancels the check at its deadline.
  Variant reply = call_authority(connection.get(), "CheckAuthorization", parameters,
                                 G_VARIANT_TYPE("((bba{ss}))"), G_MAXINT, cancellable.get(), error);
  if (!reply) {
    if (!cancellable.cancelled()) return Verification::Failed;
    // Take the authentication dialog off the screen as well; the answer is
    // not awaited (a busy authority must not hold the approval up).
    g_dbus_connection_call(connection.get(), kAuthorityName, kAuthorityPath, kAuthorityInterface,
                           "CancelCheckAuthorization", g_variant_new("(s)", cancellation_id.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
    return Verification::Canceled;
  }

  gboolean authorized = FALSE;
  gboolean challenge = FALSE;
  GVariant* raw_details = nullptr;
  g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, &challenge, &raw_details);
  Variant details(raw_details);
  if (authorized) return Verification::Verified;
  if (g_variant_lookup(details.get(), "polkit.dismissed", "&s", nullptr)) return Verification::Canceled;
  // Authentication was needed but nobody could ask the user (no agent).
  if (challenge) return Verification::DeviceNotPresent;
  return Verification::DisabledByPolicy;
}

}  // namespace vorlind::presence

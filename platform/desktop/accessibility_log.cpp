/*
 * Installs a GLib log handler for the default domain that counts and silences one exact critical
 * assertion message about unsupported extents, passing every other message to GLib's default
 * handler. count_unsupported_extents_requests installs it at most once, and
 * unsupported_extents_requests reads the count.
 */
#include "platform/desktop/accessibility_log.h"

#include <glib.h>

#include <atomic>
#include <cstring>

namespace vorlind::desktop {
namespace {

constexpr char kUnsupportedExtents[] = "impl_GetExtents: assertion 'ATK_IS_COMPONENT (user_data)' failed";

std::atomic<std::uint64_t> counted{0};

void filter(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  // The level mask strips the fatal and recursion flag bits before comparing against critical.
  if (domain == nullptr && (level & G_LOG_LEVEL_MASK) == G_LOG_LEVEL_CRITICAL && message != nullptr &&
      std::strcmp(message, kUnsupportedExtents) == 0) {
    counted.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  g_log_default_handler(domain, level, message, data);
}

}  // namespace

void count_unsupported_extents_requests() {
  // A function-local static runs the install once, even with concurrent callers.
  static const bool installed = [] {
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    g_log_set_handler(nullptr, levels, filter, nullptr);
    return true;
  }();
  (void)installed;
}

std::uint64_t unsupported_extents_requests() { return counted.load(std::memory_order_relaxed); }

}  // namespace vorlind::desktop

#pragma once
// The accessibility bridge (at-spi2-atk) answers a screen reader's
// Component.GetExtents for every object it publishes, also for the
// application object, which GTK makes without screen extents (no
// AtkComponent). Each such request then fails an assertion inside the bridge
// and prints one CRITICAL line; a screen reader asks again at every event,
// so standard error fills with hundreds. The request is answered as
// unsupported either way.
#include <cstdint>

namespace vorlind::desktop {

// Exactly that message (no log domain, critical, this text) is counted
// instead of printed; every other message goes to GLib's default handler as
// before. Call once, before GTK starts the bridge.
void count_unsupported_extents_requests();

// How many were counted so far.
std::uint64_t unsupported_extents_requests();

}  // namespace vorlind::desktop

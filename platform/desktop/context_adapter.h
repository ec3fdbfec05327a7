#pragma once
// Builds the desktop layer's configuration from the generated application
// context. Kept apart from the layer so that the layer itself never depends on
// how the context is generated; link a context library (vorlind_context) with it.
#include "config/context/app_context.h"
#include "platform/desktop/desktop_config.h"

#include <memory>

namespace vorlind::desktop {

// The window "main", the page policy (with the asset table's script hashes),
// the asset lookup and the permission check, all read from `context`. The
// callbacks share ownership of the context, as the framework owns it for the
// life of the process.
DesktopConfig desktop_config_from(std::shared_ptr<const AppContext> context);
// The same over a copy of `context` (the asset table holds only views of
// static data, so the copy is small).
DesktopConfig desktop_config_from(const AppContext& context);

}  // namespace vorlind::desktop

#pragma once
// The seam between the generated sources (written by the build-time generator
// into the build folder) and the hand-written context code.
#include <string_view>

#include "config/context/app_context.h"

namespace vorlind::generated {

// Defined by the generated context_data.cpp: fills every constant of the context.
void assemble_context(AppContext& context);

// Used by the generated code; throw GeneratedContextError on a broken build.
SemanticVersion version_or_throw(std::string_view text);
LabelPattern pattern_or_throw(std::string_view text);

}  // namespace vorlind::generated

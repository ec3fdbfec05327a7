#pragma once
// Writes the C++ sources with the context's constant tables. The text depends
// only on the inputs (no dates, no absolute paths), so two builds agree.
#include <string>
#include <vector>

#include "asset_packer.h"
#include "config_loader.h"
#include "permission_resolver.h"
#include "png_icon.h"

namespace vorlind::contextgen {

std::string context_source(const LoadedConfig& config, const DecodedImage& window_icon,
                           const ResolvedPermissions& permissions);

std::string assets_source(const std::vector<PackedAsset>& assets);

}  // namespace vorlind::contextgen

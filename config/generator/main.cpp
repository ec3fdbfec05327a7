// vorlind_context_generator: validates the configuration and writes the C++
// sources of the application context and the embedded page assets.
//
//   vorlind_context_generator --config DIR --icons DIR --assets DIR --out DIR
//
// A problem with the configuration fails the build with a message naming the
// file and the setting.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "asset_packer.h"
#include "config_loader.h"
#include "generator_error.h"
#include "permission_resolver.h"
#include "png_icon.h"
#include "source_writer.h"

namespace fs = std::filesystem;
using namespace vorlind::contextgen;

namespace {

// Binary mode writes the generated text byte for byte, and trunc replaces any earlier output. A
// failed open or write shows up as a failed flush and becomes a GeneratorError.
void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw GeneratorError(file.string() + ": cannot be written");
}

// Each of the four flags takes the following argument as its value; a repeated flag keeps its last
// value. A flag given last with no value fails as an unknown argument, as does anything else.
std::map<std::string, fs::path> parse_arguments(int argc, char** argv) {
  std::map<std::string, fs::path> options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if ((flag == "--config" || flag == "--icons" || flag == "--assets" || flag == "--out") && i + 1 < argc)
      options[flag] = argv[++i];
    else
      throw GeneratorError("unknown argument \"" + flag + "\"");
  }
  // Checked after the loop, so the flags may come in any order.
  for (const char* required : {"--config", "--icons", "--assets", "--out"})
    if (!options.count(required))
      throw GeneratorError(std::string("missing ") + required +
                           " (usage: --config DIR --icons DIR --assets DIR --out DIR)");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto options = parse_arguments(argc, argv);
    const LoadedConfig config = load_config(options["--config"], options["--icons"]);
    const ResolvedPermissions permissions = resolve_permissions(config);
    // Keeps what follows the first '/': "icons/tile.png" gives "tile.png". With no '/', find
    // returns npos, npos + 1 wraps to 0, and the whole name is kept.
    const std::string icon_name = config.window_icon.substr(config.window_icon.find('/') + 1);
    // The window icon must be exactly 16x16 pixels, or the build fails here.
    const DecodedImage icon = decode_png_rgba(options["--icons"] / icon_name, config.window_icon, 16, 16);
    const auto assets = pack_assets(options["--assets"]);

    // Every input is loaded, resolved and decoded before the output directory is created or
    // written.
    fs::create_directories(options["--out"]);
    write_file(options["--out"] / "context_data.cpp", context_source(config, icon, permissions));
    write_file(options["--out"] / "embedded_assets_data.cpp", assets_source(assets));
    return 0;
  } catch (const GeneratorError& e) {
    std::cerr << "vorlind_context_generator: error: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "vorlind_context_generator: error: " << e.what() << "\n";
  }
  // Only reached through one of the catch blocks; any failure gives exit status 1, which fails the
  // build.
  return 1;
}

/*
 * The generated assembly code uses these helpers to turn version and label-pattern text into
 * checked values, throwing GeneratedContextError when a constant does not parse. generated_context
 * fills an AppContext through that assembly and then takes over the asset table. Two queries on
 * the finished context follow: the lookup of the main window, and the Content-Security-Policy
 * header built from the configured directives, the table's global script hashes and the caller's
 * nonces.
 */
#include "config/context/app_context.h"

#include "config/context/generated_parts.h"

namespace vorlind {
namespace generated {

// The exception message carries both the offending text and the parser's own error.
SemanticVersion version_or_throw(std::string_view text) {
  auto version = parse_semantic_version(text);
  if (!version)
    throw GeneratedContextError("package version \"" + std::string(text) +
                                "\" is not a semantic version: " + version.error());
  return std::move(*version);
}

LabelPattern pattern_or_throw(std::string_view text) {
  auto pattern = LabelPattern::compile(text);
  if (!pattern)
    throw GeneratedContextError("label pattern \"" + std::string(text) +
                                "\" does not compile: " + pattern.error());
  return std::move(*pattern);
}

}  // namespace generated

AppContext generated_context(EmbeddedAssets assets) {
  AppContext context;
  generated::assemble_context(context);
  context.assets = std::move(assets);
  return context;
}

// The first window whose label is "main" is returned. An empty window list, or one without that
// label, throws.
const WindowConfig& AppContext::main_window() const {
  for (const WindowConfig& window : config.windows)
    if (window.label == "main") return window;
  throw GeneratedContextError("the configuration has no window \"main\"");
}

std::string AppContext::content_security_policy_header(
    const std::vector<std::string>& script_sources,
    const std::vector<std::string>& style_sources) const {
  const SecurityConfig& security = config.security;
  // When modification is disabled, the configured text is returned unchanged, and the given script
  // and style sources and the global hashes are all dropped.
  if (security.csp_modification_disabled) return security.csp_text;
  std::string header;
  // The header is rebuilt from the directives in their configured order, not from csp_text. For
  // example, script-src 'self' with global hash h and nonce n gives "script-src 'self' h n". If no
  // script-src or style-src directive exists, the matching extra sources are not added anywhere.
  for (const CspDirective& directive : security.csp) {
    if (!header.empty()) header += "; ";
    header += directive.name;
    for (const std::string& source : directive.sources) header += " " + source;
    if (directive.name == "script-src") {
      for (const std::string& hash : assets.global_script_hashes()) header += " " + hash;
      for (const std::string& source : script_sources) header += " " + source;
    } else if (directive.name == "style-src") {
      for (const std::string& source : style_sources) header += " " + source;
    }
  }
  return header;
}

}  // namespace vorlind

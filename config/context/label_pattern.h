#pragma once
// Window and webview label patterns of the permission table: shell-style
// wildcards ("*" any run, "?" one character, "[...]" a class, "[!...]" its
// complement, "\" escapes). A pattern without wildcards matches itself only.
#include <string>
#include <string_view>

#include "util/result.h"

namespace vorlind {

class LabelPattern {
 public:
  // Fails (with the reason) on an unclosed class or a trailing escape.
  static Result<LabelPattern, std::string> compile(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vorlind

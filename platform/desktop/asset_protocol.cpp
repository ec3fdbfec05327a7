#include "platform/desktop/asset_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace vorlind::desktop::asset_protocol {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two more characters. A trailing "%4", or "%G1", makes the whole path invalid.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char decoded = static_cast<char>(high * 16 + low);
    // A decoded "%00" is rejected, so no asset path holds a zero byte.
    if (decoded == '\0') return std::nullopt;
    out.push_back(decoded);
    i += 2;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

bool is_local_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> asset_path(std::string_view uri) {
  if (!is_local_uri(uri)) return std::nullopt;
  std::string_view rest = uri.substr(kOrigin.size());
  // Query and fragment are cut before decoding, so "/a.js?v=1#x" names "/a.js", while an encoded
  // "%3F" stays part of the name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return std::string("/index.html");
  return percent_decode(rest);
}

std::string page_uri(std::string_view url) {
  std::string path(url);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return std::string(kOrigin) + path;
}

namespace {
std::string page_uri_keeping_view(std::string_view start_uri, std::string_view current_uri, bool reloaded) {
  auto fragment_of = [](std::string_view uri) {
    auto hash = uri.find('#');
    return hash == std::string_view::npos ? std::string_view() : uri.substr(hash);
  };
  std::string_view fragment = is_local_uri(current_uri) ? fragment_of(current_uri) : fragment_of(start_uri);
  std::string_view base = start_uri.substr(0, start_uri.find('#'));
  std::string uri(base);
  if (reloaded) uri += base.find('?') == std::string_view::npos ? "?reloaded" : "&reloaded";
  uri += fragment;
  return uri;
}
}  // namespace

std::string reloaded_page_uri(std::string_view start_uri, std::string_view current_uri) {
  return page_uri_keeping_view(start_uri, current_uri, true);
}

std::string resumed_page_uri(std::string_view start_uri, std::string_view current_uri) {
  return page_uri_keeping_view(start_uri, current_uri, false);
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  // Only the last segment is lowercased and searched for a dot. "/dir.v2/Logo.PNG" gives
  // image/png, while "/dir.v2/README" falls back to octet-stream.
  std::string name = lower(path.substr(path.find_last_of('/') + 1));
  auto dot = name.find_last_of('.');
  if (dot != std::string::npos) {
    std::string_view extension = std::string_view(name).substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (extension == known) return std::string(type);
    }
  }
  return "application/octet-stream";
}

// Case and parameters after ';' are ignored, so "Text/HTML; charset=utf-8" counts as HTML.
bool is_html(std::string_view content_type) {
  return lower(content_type.substr(0, content_type.find(';'))) == "text/html";
}

}  // namespace vorlind::desktop::asset_protocol

#pragma once
// The application's own origin, app://localhost/, without GTK: which asset a
// request names, its content type, and which responses carry the page policy.
#include <optional>
#include <string>
#include <string_view>

namespace vorlind::desktop::asset_protocol {

inline constexpr std::string_view kScheme = "app";
inline constexpr std::string_view kOrigin = "app://localhost";

// The asset path ("/index.html") named by a request URI of our origin, without
// query or fragment and percent-decoded; "/" names "/index.html". Nothing for
// any other origin or a malformed path.
std::optional<std::string> asset_path(std::string_view uri);

// True when the URI belongs to our origin (the page is local content).
bool is_local_uri(std::string_view uri);

// The page address of the window: our origin plus the configured path.
std::string page_uri(std::string_view url);

// The address that loads the window's page again after its process ended:
// the page's start address marked "reloaded" (so the page can say so), with
// the fragment the page had (where it keeps its view) when the page was ours.
std::string reloaded_page_uri(std::string_view start_uri, std::string_view current_uri);
// The same without the mark: the page comes back after it was ended at rest.
std::string resumed_page_uri(std::string_view start_uri, std::string_view current_uri);

// Content type chosen by the path's extension.
std::string content_type_for(std::string_view path);

// HTML responses are the pages that carry the content-security policy.
bool is_html(std::string_view content_type);

}  // namespace vorlind::desktop::asset_protocol

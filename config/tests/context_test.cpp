// The generated context of this build: the configured values, the permission
// check the page's calls go through, the page's assets and the context thread.
#include "config/context/app_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "config/context/context_thread.h"
#include "util/app_identity.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;

// The context is built once for the whole suite from the assets embedded in this build, and all
// tests read the same instance.
class GeneratedContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new AppContext(generated_context(embedded_assets())); }
  static void TearDownTestSuite() { delete context_; }
  static const AppContext& context() { return *context_; }
  static AppContext* context_;
};
AppContext* GeneratedContextTest::context_ = nullptr;

TEST_F(GeneratedContextTest, PackageInformation) {
  const PackageInfo& p = context().package;
  EXPECT_EQ(p.product_name, "Vorlind");
  // Pre-release and build are empty strings, so to_string prints only the three numbers.
  EXPECT_EQ(p.version, (SemanticVersion{1, 0, 5, "", ""}));
  EXPECT_EQ(p.version.to_string(), "1.0.5");
  EXPECT_EQ(p.package_name, "vorlind");
  EXPECT_EQ(p.description, "Vorlind \xE2\x80\x94 hardware-backed keys. No private key files.");
  EXPECT_TRUE(p.authors.empty());
  EXPECT_EQ(p.identifier, kAppIdentifier);
}

TEST_F(GeneratedContextTest, PolicyTextIsByteExact) {
  const std::string expected =
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src ipc: http://ipc.localhost; "
      "img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
  EXPECT_EQ(context().content_security_policy(), expected);
  // No hashes or nonces to add: the header is the policy itself.
  EXPECT_EQ(context().content_security_policy_header(), expected);
  // The first list is appended to script-src and the second to style-src; no other directive
  // changes.
  EXPECT_EQ(context().content_security_policy_header({"'nonce-abc'"}, {"'nonce-def'"}),
            "default-src 'self'; script-src 'self' 'nonce-abc'; style-src 'self' 'nonce-def'; "
            "connect-src ipc: http://ipc.localhost; img-src 'self' data:; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-src 'none'");
}

TEST_F(GeneratedContextTest, MainWindowSettings) {
  // Asserted first so that main_window() below refers to the only window.
  ASSERT_EQ(context().config.windows.size(), 1u);
  const WindowConfig& w = context().main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Oru_Vorlind");
  EXPECT_EQ(w.width, 1080.0);
  EXPECT_EQ(w.height, 720.0);
  EXPECT_EQ(w.min_width, 880.0);
  EXPECT_EQ(w.min_height, 580.0);
  // Optional sizes and positions that are not set compare as false.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_FALSE(w.center);
  EXPECT_EQ(w.theme, WindowTheme::Light);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_TRUE(w.visible && w.focus && w.focusable && w.resizable && w.maximizable && w.minimizable &&
              w.closable && w.decorations && w.shadow && w.drag_drop_enabled && w.javascript_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_FALSE(w.devtools.has_value());
}

TEST_F(GeneratedContextTest, SecurityAndOtherSettings) {
  const AppConfig& a = context().config;
  EXPECT_EQ(a.frontend_dist, "../ui-dist");
  EXPECT_FALSE(a.security.dev_csp.has_value());
  EXPECT_TRUE(a.security.headers.empty());
  EXPECT_FALSE(a.security.freeze_prototype);
  EXPECT_FALSE(a.security.csp_modification_disabled);
  EXPECT_FALSE(a.security.asset_protocol_enabled);
  EXPECT_TRUE(a.security.asset_protocol_scope.empty());
  EXPECT_FALSE(a.security.isolation);
  EXPECT_TRUE(a.security.capabilities.empty());
  EXPECT_FALSE(a.with_global_bridge || a.has_tray_icon || a.macos_private_api || a.enable_gtk_app_id);
  EXPECT_TRUE(a.plugins.empty());
}

TEST_F(GeneratedContextTest, IconsExistAndWindowIconIsRawRgba) {
  const std::vector<std::string> bundle = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                           "icons/icon.icns", "icons/icon.ico"};
  EXPECT_EQ(context().config.bundle_icons, bundle);
  // Icon paths are relative to the source tree, and each listed icon must exist there as a regular
  // file.
  for (const std::string& icon : bundle) EXPECT_TRUE(fs::is_regular_file(fs::path(VORLIND_SOURCE_DIR) / icon)) << icon;

  const RgbaImage& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 x 16 pixels x 4 bytes = 1024.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Byte 3 is the alpha of the top-left pixel.
  EXPECT_EQ(icon.rgba[3], 0) << "the tile's rounded corner is transparent";
  // (8 * 16 + 8) * 4 + 3 = 543: the alpha of the pixel in row 8, column 8.
  EXPECT_EQ(icon.rgba[(8 * 16 + 8) * 4 + 3], 255) << "the middle is opaque";
}

TEST_F(GeneratedContextTest, ManifestsOfThePlugins) {
  const auto& manifests = context().permission_manifests;
  ASSERT_EQ(manifests.size(), 3u);
  EXPECT_EQ(manifests.at("clipboard-manager").commands.size(), 6u);
  EXPECT_TRUE(manifests.at("clipboard-manager").sets.at("default").empty());
  // The default set of "core:event" has four members, although only listen and unlisten reach the
  // table below.
  EXPECT_EQ(manifests.at("core:event").sets.at("default").size(), 4u);
  EXPECT_EQ(manifests.at("dialog").sets.at("default"),
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(manifests.at("dialog").permissions.size(), 10u);
}

// The table's map keeps its keys sorted, so the expected list is in sorted order. Each key has
// exactly one entry: local, window "main", no webviews and no scope.
TEST_F(GeneratedContextTest, ResolvedTableHoldsExactlyThreeCommandsForMain) {
  const PermissionTable& table = context().permissions;
  std::vector<std::string> keys;
  for (const auto& [key, entries] : table.allowed) {
    keys.push_back(key);
    ASSERT_EQ(entries.size(), 1u) << key;
    const ResolvedCommand& entry = entries[0];
    EXPECT_EQ(entry.context, ExecutionContext::Local);
    ASSERT_EQ(entry.windows.size(), 1u);
    EXPECT_EQ(entry.windows[0].text(), "main");
    EXPECT_TRUE(entry.webviews.empty());
    EXPECT_FALSE(entry.has_scope);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:clipboard-manager|write_text", "plugin:event|listen",
                                            "plugin:event|unlisten"}));
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.has_app_manifest);
}

TEST_F(GeneratedContextTest, PermissionCheckOfPageCalls) {
  struct Case {
    const char* command;
    const char* window;
    ExecutionContext from;
    bool allowed;
  };
  // Window labels match exactly and by case. A Remote call fails even from "main", because every
  // entry is Local. Commands without the "plugin:" form are allowed without a lookup.
  const Case cases[] = {
      {"plugin:clipboard-manager|write_text", "main", ExecutionContext::Local, true},
      {"plugin:event|listen", "main", ExecutionContext::Local, true},
      {"plugin:event|unlisten", "main", ExecutionContext::Local, true},
      {"plugin:clipboard-manager|read_text", "main", ExecutionContext::Local, false},
      {"plugin:event|emit", "main", ExecutionContext::Local, false},
      {"plugin:dialog|message", "main", ExecutionContext::Local, false},
      {"plugin:dialog|confirm", "main", ExecutionContext::Local, false},
      {"plugin:dialog|open", "main", ExecutionContext::Local, false},
      // The allowed three from another window or from a remote origin.
      {"plugin:event|listen", "main2", ExecutionContext::Local, false},
      {"plugin:event|listen", "Main", ExecutionContext::Local, false},
      {"plugin:clipboard-manager|write_text", "main", ExecutionContext::Remote, false},
      // The program's own commands bypass the table.
      {"list_keys", "main", ExecutionContext::Local, true},
      {"policy_state", "main", ExecutionContext::Local, true},
  };
  for (const Case& c : cases) {
    // The same label is given for both the window and the webview.
    const auto result = context().check_command(c.command, CallOrigin{c.window, c.window, c.from});
    EXPECT_EQ(result.ok(), c.allowed) << c.command << " from " << c.window;
    // The message is compared only for cases denied as expected, so error() is never read from a
    // successful result.
    if (!c.allowed && !result.ok()) {
      EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// A file that cannot be opened reads as an empty vector.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whatever the page currently holds of its four files is embedded unchanged.
TEST_F(GeneratedContextTest, PageFilesRoundTrip) {
  const fs::path page = fs::path(VORLIND_SOURCE_DIR) / "ui-dist";
  // Asset paths start with '/', which is stripped to form the path under ui-dist.
  for (const EmbeddedAsset& file : context().assets.files()) {
    auto asset = context().asset(file.path);
    ASSERT_TRUE(asset.ok()) << file.path;
    EXPECT_EQ(asset->bytes, read_file(page / std::string(file.path.substr(1)))) << file.path;
  }
  // The page may hold any subset of these files, and each one is embedded exactly when it exists.
  for (const char* name : {"/icon.png", "/index.html", "/main.js", "/styles.css"})
    EXPECT_EQ(context().assets.contains(name), fs::exists(page / (name + 1))) << name;
}

// pthread_getattr_np and pthread_getname_np are GNU extensions, so this test needs Linux with
// glibc.
TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  std::size_t stack_size = 0;
  // The name buffer holds 16 bytes, the Linux limit including the terminating null.
  char name[16] = {};
  auto ran = run_on_context_thread([&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(ran.ok());
  // At least the requested size, since the system may round the stack size up.
  EXPECT_GE(stack_size, kContextThreadStackSize);
  EXPECT_EQ(std::string(name), "gen-context");
}

TEST(ContextThread, AFailureInsideIsReportedNotThrown) {
  // An exception thrown inside the thread comes back as a Panicked failure instead of being thrown
  // again.
  auto ran = run_on_context_thread([] { throw GeneratedContextError("label pattern \"[\" does not compile"); });
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().kind, ContextThreadFailure::Kind::Panicked);
  EXPECT_EQ(ran.error().report(), "the generated context panicked during its creation");
  // A thread that cannot be created reports the 8MiB stack and the system's message.
  EXPECT_EQ((ContextThreadFailure{ContextThreadFailure::Kind::ThreadNotCreated,
                                  "Resource temporarily unavailable (os error 11)"}
                 .report()),
            "unable to create thread with 8MiB stack: Resource temporarily unavailable (os error 11)");
}

TEST(ContextThread, BuildsTheContextAndHandsItBack) {
  // The context is built on the context thread and handed back to the caller.
  auto built = build_context_on_thread(embedded_assets());
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->main_window().title, "Oru_Vorlind");
  EXPECT_EQ(built->assets.files().size(), embedded_assets().files().size());
}

}  // namespace
}  // namespace vorlind

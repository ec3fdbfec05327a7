#include "platform/desktop/tray.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"
#include "util/runtime_folder.h"

namespace vorlind::desktop {

struct Tray::Item {
  std::string id;
  std::function<void(const AppHandle&, std::string_view)> handler;
  AppHandle app;
};

namespace {
void on_activate(GtkMenuItem*, gpointer raw) {
  auto* item = static_cast<Tray::Item*>(raw);
  if (item->handler) item->handler(item->app, item->id);
}

// The folder of the icon file: <runtime folder>/<identifier>/tray when the
// runtime folder is the user's private one, else a fresh private folder of
// its own (`made`), said on standard error when the runtime folder was
// refused.
struct IconFolder {
  std::filesystem::path path;
  bool made = false;
};

Result<IconFolder, std::string> icon_folder(const std::string& identifier) {
  RuntimeFolder runtime = private_runtime_folder();
  if (runtime.folder) {
    std::filesystem::path folder = *runtime.folder / identifier / "tray";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return unexpected("cannot create tray icon folder: " + error.message());
    // Made before, perhaps with other rights: it must still be ours alone.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
      return unexpected("cannot read tray icon folder " + folder.string() + ": " + last_os_error_text());
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      return unexpected("the tray icon folder " + folder.string() + " is not a folder of this user");
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
      return unexpected("cannot make the tray icon folder " + folder.string() + " private: " + last_os_error_text());
    }
    return IconFolder{std::move(folder), false};
  }
  std::string fresh = (std::filesystem::path(g_get_tmp_dir()) / (identifier + "-tray-XXXXXX")).string();
  if (::mkdtemp(fresh.data()) == nullptr) {
    return unexpected("cannot create tray icon folder " + fresh + ": " + last_os_error_text());
  }
  if (runtime.refusal) g_printerr("vorlind: %s; the tray icon is kept in %s\n", runtime.refusal->c_str(), fresh.c_str());
  return IconFolder{std::filesystem::path(fresh), true};
}

// The indicator protocol carries icons by file: the image is written, owner
// only, into a private folder (see icon_folder).
Result<std::filesystem::path, std::string> write_icon(const std::filesystem::path& folder, const RgbaImage& image) {
  std::filesystem::path file = folder / ("tray-icon-" + std::to_string(::getpid()) + ".png");

  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(image.width),
                                                static_cast<int>(image.height),
                                                static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  GError* failure = nullptr;
  gchar* png = nullptr;
  gsize png_size = 0;
  gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &failure, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string text = failure ? failure->message : "unknown error";
    g_clear_error(&failure);
    return unexpected("cannot write tray icon: " + text);
  }
  // Written through a close-on-exec descriptor (gdk-pixbuf's own file is
  // not): a program started meanwhile must not inherit it. Whatever else
  // lies at the path (a FIFO would hang a blocking open, a link lead
  // elsewhere) is refused, not written.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  int write_error = fd < 0 ? errno : 0;
  struct stat opened {};
  if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid())) {
    ::close(fd);
    g_free(png);
    return unexpected("cannot write tray icon: " + file.string() + " is not a regular file of this user");
  }
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) write_error = errno;
  for (gsize written = 0; write_error == 0 && written < png_size;) {
    const ssize_t put = ::write(fd, png + written, png_size - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) write_error = put < 0 ? errno : EIO;
    else written += static_cast<gsize>(put);
  }
  g_free(png);
  if (fd >= 0 && ::close(fd) != 0 && write_error == 0) write_error = errno;
  if (write_error != 0) return unexpected("cannot write tray icon: " + std::string(g_strerror(write_error)));
  return file;
}
}  // namespace

Result<std::unique_ptr<Tray>, std::string> Tray::build(const std::string& identifier,
                                                       TraySpec spec, AppHandle app) {
  if (!spec.icon.valid()) {
    return unexpected(std::string("invalid tray icon: RGBA data does not match its size"));
  }
  auto folder = icon_folder(identifier);
  if (!folder) return unexpected(std::move(folder).error());
  std::unique_ptr<Tray> tray(new Tray());
  if (folder->made) tray->made_folder_ = folder->path;
  auto icon_file = write_icon(folder->path, spec.icon);
  if (!icon_file) return unexpected(std::move(icon_file).error());
  tray->icon_file_ = *icon_file;
  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& entry : spec.items) {
    // A plain label: underscores are shown, never taken as mnemonics.
    GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.c_str());
    auto item = std::make_unique<Item>(Item{entry.id, spec.on_menu, app});
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), item.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    tray->items_.push_back(std::move(item));
  }
  gtk_widget_show_all(tray->menu_);

  std::string icon_name = tray->icon_file_.stem().string();
  std::string theme_path = tray->icon_file_.parent_path().string();
  tray->indicator_ = app_indicator_new_with_path(identifier.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 theme_path.c_str());
  app_indicator_set_title(tray->indicator_, spec.tooltip.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  tray->hosts_ = std::make_unique<TrayHosts>();
  return tray;
}

Tray::~Tray() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  std::error_code ignored;
  if (!icon_file_.empty()) std::filesystem::remove(icon_file_, ignored);
  if (!made_folder_.empty()) ::rmdir(made_folder_.c_str());  // refused while anything else is inside
}

}  // namespace vorlind::desktop

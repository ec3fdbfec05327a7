#include "platform/icons/icon_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <memory>
#include <string>

#include "util/regular_file.h"

namespace vorlind::icons {
namespace {

struct PixbufDeleter {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// A loader is closed exactly once (closing twice, or never, draws GLib warnings).
class Loader {
 public:
  explicit Loader(GdkPixbufLoader* loader) : loader_(loader) {}
  ~Loader() {
    close();
    g_object_unref(loader_);
  }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  GdkPixbufLoader* get() const { return loader_; }
  bool close() {
    if (closed_) return false;
    closed_ = true;
    return gdk_pixbuf_loader_close(loader_, nullptr) != FALSE;
  }

 private:
  GdkPixbufLoader* loader_;
  bool closed_ = false;
};

// The loader for an icon file's extension. Naming it keeps loading independent
// of the shared MIME database, which gdk-pixbuf otherwise sniffs with and which
// a narrowed XDG_DATA_DIRS may not reach; other files are sniffed.
GdkPixbufLoader* loader_for(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
  const char* type = extension == ".png"                        ? "png"
                     : extension == ".svg" || extension == ".svgz" ? "svg"
                     : extension == ".xpm"                        ? "xpm"
                                                                  : nullptr;
  if (type != nullptr) {
    if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr)) return loader;
  }
  return gdk_pixbuf_loader_new();
}

// Called once the loader has read the picture's header, before it decodes
// the pixels: a picture too large is refused (a size of 0 makes the loader
// stop), any other is decoded for `size` pixels.
struct SizeCheck {
  int size = 0;
  bool refused = false;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  if (width <= 0 || height <= 0 || width > kMaxIconPixels || height > kMaxIconPixels) {
    check->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  // Vector images are drawn at this size; others are scaled to it.
  gdk_pixbuf_loader_set_size(loader, check->size, check->size);
}

PixbufPtr decode_at_size(const std::filesystem::path& file, int size) {
  auto bytes = read_regular_file(file, RegularFileOptions{.max_bytes = kMaxIconFileBytes});
  if (!bytes) return nullptr;
  Loader loader(loader_for(file));
  SizeCheck check{size};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()),
                                               bytes->size(), nullptr) != FALSE;
  const bool closed = loader.close();
  if (!written || !closed || check.refused) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) return nullptr;
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace

std::optional<RgbaImage> load_icon_image(const std::filesystem::path& file, int size) {
  if (size <= 0) return std::nullopt;
  PixbufPtr pixbuf = decode_at_size(file, size);
  if (!pixbuf) return std::nullopt;
  if (gdk_pixbuf_get_width(pixbuf.get()) != size || gdk_pixbuf_get_height(pixbuf.get()) != size) {
    pixbuf.reset(gdk_pixbuf_scale_simple(pixbuf.get(), size, size, GDK_INTERP_BILINEAR));
    if (!pixbuf) return std::nullopt;
  }
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) {
    pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
    if (!pixbuf) return std::nullopt;
  }
  if (gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
    return std::nullopt;
  }
  RgbaImage image;
  image.width = size;
  image.height = size;
  const std::size_t row_bytes = static_cast<std::size_t>(size) * 4;
  image.pixels.resize(row_bytes * static_cast<std::size_t>(size));
  const guint8* source = gdk_pixbuf_read_pixels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  for (int row = 0; row < size; ++row) {
    std::memcpy(image.pixels.data() + row_bytes * static_cast<std::size_t>(row),
                source + static_cast<std::ptrdiff_t>(stride) * row, row_bytes);
  }
  return image;
}

}  // namespace vorlind::icons

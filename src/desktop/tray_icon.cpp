/*
 * Decodes PNG bytes with GdkPixbuf's loader into a packed RGBA buffer, or returns error text
 * starting "cannot decode tray icon:".
 */
#include "desktop/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace vorlind::program {

Result<desktop::RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string text = error ? error->message : "no PNG loader";
    g_clear_error(&error);
    return unexpected("cannot decode tray icon: " + text);
  }
  bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error);
  if (!loaded) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    // When writing failed, the && skipped closing, so the loader is closed here, with its error
    // discarded, before being released.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return unexpected("cannot decode tray icon: " + text);
  }
  // The pixbuf belongs to the loader, so releasing the loader alone frees both.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return unexpected(std::string("cannot decode tray icon: no image"));
  }
  desktop::RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // Four bytes per pixel with no row padding: a 70 x 44 image gives 70 * 44 * 4 = 12320 bytes.
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Source rows are stepped by the rowstride, which may exceed width times channels.
    const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* out = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      std::memcpy(out, row + x * channels, 3);
      // Images without an alpha channel become fully opaque.
      out[3] = channels == 4 ? row[x * channels + 3] : 255;
    }
  }
  g_object_unref(loader);
  return image;
}

}  // namespace vorlind::program

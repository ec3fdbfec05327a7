/*
 * Counts pixels of one exact colour in a screen area: it opens the X display, clips the area to
 * the root window, grabs that rectangle as an image and tests each pixel, then releases the image
 * and display.
 */
#include "tests/program/screen_pixels.h"

#include <algorithm>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorlind::testing {

long count_screen_pixels(const std::string& display_name, const AccessibleNode& area, std::uint8_t red,
                         std::uint8_t green, std::uint8_t blue) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return -1;
  // -1 stays the result when the root window's size cannot be read or the clipped area is empty.
  long count = -1;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, DefaultRootWindow(display), &attributes) != 0) {
    int left = std::max(area.x, 0);
    int top = std::max(area.y, 0);
    // Clipping to the screen: x -10 and width 50 give left 0 and width 40 on a wider screen.
    int width = std::min(area.x + area.width, attributes.width) - left;
    int height = std::min(area.y + area.height, attributes.height) - top;
    XImage* image = width > 0 && height > 0 ? XGetImage(display, DefaultRootWindow(display), left, top,
                                                         static_cast<unsigned>(width), static_cast<unsigned>(height),
                                                         AllPlanes, ZPixmap)
                                            : nullptr;
    if (image != nullptr) {
      count = 0;
      for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
          unsigned long pixel = XGetPixel(image, x, y);
          // Red is masked and shifted down 16 bits, green 8, blue not at all, before each is
          // compared with its byte.
          if (((pixel & image->red_mask) >> 16) == red && ((pixel & image->green_mask) >> 8) == green &&
              (pixel & image->blue_mask) == blue) {
            ++count;
          }
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return count;
}

}  // namespace vorlind::testing

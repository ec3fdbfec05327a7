/*
 * Puts an Xlib error handler in front of GDK's. It swallows errors that name resources no longer
 * on the server and passes every other error on to GDK's handler. A separate check asks the
 * server, in one round trip, whether a realized window's X window is gone, with the error trapped.
 */
#include "platform/desktop/vanished_windows.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdkx.h>

namespace vorlind::desktop {
namespace {

// GDK's handler, saved at install. Being non-null also marks the install as done, so a second call
// changes nothing.
XErrorHandler gdk_handler = nullptr;
int render_bad_picture = -1;  // RENDER's BadPicture error code, when the server has RENDER

bool about_a_vanished_resource(const XErrorEvent& error) {
  switch (error.error_code) {
    case BadWindow:
    case BadDrawable:
    case BadPixmap:
    case BadGC:
      return true;
    default:
      // The default of -1 matches no real error code, so without RENDER this is never true.
      return error.error_code == render_bad_picture;
  }
}

int on_x_error(Display* display, XErrorEvent* error) {
  // Returning 0 tells Xlib the error was handled, and the program goes on.
  if (about_a_vanished_resource(*error)) return 0;
  return gdk_handler != nullptr ? gdk_handler(display, error) : 0;
}

}  // namespace

void tolerate_vanished_windows() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || gdk_handler != nullptr) return;
  int opcode = 0;
  int event_base = 0;
  int error_base = 0;
  if (XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "RENDER", &opcode, &event_base, &error_base)) {
    render_bad_picture = error_base + 1;  // BadPicture, the first of RENDER's errors after BadPictFormat
  }
  gdk_handler = XSetErrorHandler(on_x_error);
}

bool native_window_vanished(GtkWidget* window) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (native == nullptr) return false;  // not realized: nothing on the server yet
  if (gdk_window_is_destroyed(native)) return true;
  GdkDisplay* display = gdk_window_get_display(native);
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  XWindowAttributes attributes{};
  gdk_x11_display_error_trap_push(display);
  // The trap keeps the BadWindow error of a gone window away from every handler.
  // XGetWindowAttributes returns 0 when it fails, so 0 means gone.
  const Status found = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(native), &attributes);
  gdk_x11_display_error_trap_pop_ignored(display);
  return found == 0;
}

}  // namespace vorlind::desktop

#pragma once
// Windows destroyed by someone else. A session tool (or xdotool windowclose)
// can destroy a window's X window at any moment; GTK learns of it only when
// it reads the DestroyNotify, and what it asks of that window meanwhile (a
// redraw, a show for a PIN prompt) fails. Those failures never end the
// program, and a window whose X window is gone is never reused.
#include <gtk/gtk.h>

namespace vorlind::desktop {

// Takes errors about X resources that no longer exist (BadWindow,
// BadDrawable, BadPixmap, BadGC, RENDER's BadPicture) as the normal sign of a
// window destroyed from outside, instead of GDK's default of ending the
// program. Every other error goes to GDK's own handler, as before. Call once
// GTK has opened its display; without an X11 display it does nothing.
void tolerate_vanished_windows();

// True when `window` was realized and its X window no longer exists, even
// before GTK has read the DestroyNotify (one round trip to the X server).
bool native_window_vanished(GtkWidget* window);

}  // namespace vorlind::desktop

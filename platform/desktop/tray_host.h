#pragma once
// Whether this desktop shows the tray item: a StatusNotifier host (a panel)
// registered with the session bus's StatusNotifier watcher, which the
// indicator speaks to, or an XEmbed tray (the _NET_SYSTEM_TRAY selection of
// the screen), which it falls back to. Without either, nothing shows the
// item, and a window closed to the tray can only come back through a new
// start of the program. Main thread only.
#include <memory>

typedef struct _GDBusConnection GDBusConnection;

namespace vorlind::desktop {

class TrayHosts {
 public:
  // Asks the session bus once (waiting at most a second), then follows the
  // watcher and its hosts as they come and go.
  TrayHosts();
  ~TrayHosts();
  TrayHosts(const TrayHosts&) = delete;
  TrayHosts& operator=(const TrayHosts&) = delete;

  bool present() const;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace vorlind::desktop

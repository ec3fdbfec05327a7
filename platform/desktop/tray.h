#pragma once
// The tray item (StatusNotifierItem through Ayatana AppIndicator): an icon
// drawn from an RGBA image, a title and a menu whose choices go to one
// handler. Main thread only.
#include "platform/desktop/application.h"
#include "platform/desktop/tray_host.h"

#include <filesystem>
#include <memory>
#include <string>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace vorlind::desktop {

class Tray {
 public:
  static Result<std::unique_ptr<Tray>, std::string> build(const std::string& identifier,
                                                          TraySpec spec, AppHandle app);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct Item;  // one menu entry and its handler

  // Whether a tray host shows the item now.
  bool shown() const { return hosts_ && hosts_->present(); }

 private:
  Tray() = default;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::filesystem::path icon_file_;
  // The icon's folder when the tray made it for itself; it goes with the tray.
  std::filesystem::path made_folder_;
  std::vector<std::unique_ptr<Item>> items_;
  std::unique_ptr<TrayHosts> hosts_;
};

}  // namespace vorlind::desktop

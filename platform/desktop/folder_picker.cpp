// The blocking folder picker: a GTK folder chooser on the main thread whose
// answer a waiting worker thread receives.
#include "platform/desktop/app_core.h"

namespace vorlind::desktop::detail {

namespace {
// Links a dialog's callbacks to the core that lists its pick and to the pick that receives the
// answer. The dialog's object data owns it.
struct PickerContext {
  AppCore* core;
  std::shared_ptr<FolderPick> pick;
};

// Only an accepted response with a filename yields a folder. Cancel, closing the dialog, or no
// local filename finishes the pick empty.
void on_response(GtkDialog* dialog, gint response, gpointer raw) {
  auto* context = static_cast<PickerContext*>(raw);
  std::optional<std::filesystem::path> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = std::filesystem::path(name);
      g_free(name);
    }
  }
  context->pick->finish(std::move(folder));
  // Destroying the dialog runs on_destroy. That calls finish again with nothing and removes the
  // pick from pickers.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer raw) {
  auto* context = static_cast<PickerContext*>(raw);
  context->pick->finish(std::nullopt);
  context->pick->dialog = nullptr;
  std::erase(context->core->pickers, context->pick);
}
}  // namespace

void AppCore::show_folder_picker(FolderPickerOptions options, std::shared_ptr<FolderPick> pick) {
  GtkWindow* parent = nullptr;
  // The main window becomes the parent, and the dialog becomes modal, only when that window exists
  // and is visible.
  if (auto it = windows.find(config.window.label);
      it != windows.end() && gtk_widget_get_visible(it->second.window)) {
    parent = GTK_WINDOW(it->second.window);
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  if (options.start) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.start->c_str());
  }
  // The pick is listed before showing, so the core can reach its dialog while it is open.
  pick->dialog = dialog;
  pickers.push_back(pick);
  // Freed through the data's destroy notify when the dialog is finalized, so both handlers can
  // still use it.
  auto* context = new PickerContext{this, pick};
  g_object_set_data_full(G_OBJECT(dialog), "vorlind-picker", context,
                         [](gpointer p) { delete static_cast<PickerContext*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), context);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), context);
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace vorlind::desktop::detail

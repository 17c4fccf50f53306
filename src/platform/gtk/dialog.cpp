#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/gtk/services.hpp"

namespace tessavo::platform::gtk {

namespace {

// The boxes whose nested loops are running, innermost last.
std::vector<GtkDialog*>& open_boxes() {
  static std::vector<GtkDialog*> boxes;
  return boxes;
}

}  // namespace

// Runs its own nested loop until dismissed. Kept above other windows and focused so the
// message is seen (and can be answered with Return) even while the main window is up.
void show_error_dialog(std::string_view title, std::string_view message) {
  const std::string title_text(title);
  const std::string message_text(message);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", message_text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  open_boxes().push_back(GTK_DIALOG(dialog));
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(open_boxes(), GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

bool dismiss_modal_boxes() {
  if (open_boxes().empty()) return false;
  // Each answer ends that box's nested loop; its caller goes on once the loops unwind.
  for (GtkDialog* box : std::vector<GtkDialog*>(open_boxes()))
    gtk_dialog_response(box, GTK_RESPONSE_DELETE_EVENT);
  return true;
}

}  // namespace tessavo::platform::gtk

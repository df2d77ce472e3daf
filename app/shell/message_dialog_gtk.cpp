/*
 * Builds GTK message dialogs and shows them in two ways: one runs a nested main loop until the
 * user answers, the other returns at once and leaves the dialog to be destroyed by its own
 * response signal.
 */
#include <gtk/gtk.h>

#include "app/shell/message_dialog.hpp"

namespace zz::app::shell {

namespace {

GtkWidget* new_dialog(std::string_view title, std::string_view text, GtkMessageType type) {
  // GTK reads null-terminated strings, which a string_view need not be, so both texts are copied
  // first.
  const std::string t(title);
  const std::string body(text);
  // The text goes in as plain text ("%s"), never as markup: it holds file names.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_CLOSE, "%s", t.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
  return dialog;
}

}  // namespace

void show_message_and_wait(std::string_view title, std::string_view text) {
  if (gdk_display_get_default() == nullptr) return;
  GtkWidget* dialog = new_dialog(title, text, GTK_MESSAGE_ERROR);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run only hides nothing and frees nothing: the dialog stays until destroyed here.
  gtk_widget_destroy(dialog);
}

void show_message(std::string_view title, std::string_view text) {
  if (gdk_display_get_default() == nullptr) return;
  GtkWidget* dialog = new_dialog(title, text, GTK_MESSAGE_WARNING);
  // new_dialog makes the dialog modal; left so, it would block the program's other windows while
  // open.
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
}

}  // namespace zz::app::shell

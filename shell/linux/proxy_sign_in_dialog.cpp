/*
 * Asks for a proxy's user name and password in a modal GTK dialog on behalf of a thread other than
 * the main one. The prompt packs its inputs and a promise into one struct, has the main loop run
 * the dialog, and blocks until that promise is filled. The parent window and the language are
 * asked for only then, on the main loop.
 */
#include "shell/linux/proxy_sign_in_dialog.hpp"

#include <future>
#include <optional>
#include <utility>

#include "shell/page/sign_in_texts.hpp"

namespace installer::linux_shell {
namespace {

// Fills one grid row, caption in column 0 and entry in column 1. Enter in the entry triggers the
// dialog's default response, which run_dialog sets to OK.
GtkWidget* labelled_entry(GtkGrid* grid, int row, const std::string& label, bool secret) {
  GtkWidget* caption = gtk_label_new(label.c_str());
  gtk_widget_set_halign(caption, GTK_ALIGN_END);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), !secret);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_hexpand(entry, TRUE);
  // Named for assistive technology (and the tests that go through it).
  atk_object_set_name(gtk_widget_get_accessible(entry), label.c_str());
  gtk_grid_attach(grid, caption, 0, row, 1, 1);
  gtk_grid_attach(grid, entry, 1, row, 1, 1);
  return entry;
}

std::optional<ProxyCredential> run_dialog(GtkWindow* parent, const SignInTexts& texts) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      texts.title.c_str(), parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL),
      texts.cancel.c_str(), GTK_RESPONSE_CANCEL, texts.sign_in.c_str(), GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  GtkWidget* message = gtk_label_new(texts.message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_grid_attach(GTK_GRID(grid), message, 0, 0, 2, 1);
  GtkWidget* user = labelled_entry(GTK_GRID(grid), 1, texts.user, false);
  GtkWidget* password = labelled_entry(GTK_GRID(grid), 2, texts.password, true);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), grid);
  gtk_widget_show_all(dialog);

  std::optional<ProxyCredential> answer;
  // Runs a nested main loop until the user responds. Cancel, or closing the window, leaves the
  // answer empty; OK with blank entries still gives a credential, of empty strings.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
    answer = ProxyCredential{gtk_entry_get_text(GTK_ENTRY(user)),
                             gtk_entry_get_text(GTK_ENTRY(password))};
  }
  // The entries own the text copied above, so the dialog may go only now.
  gtk_widget_destroy(dialog);
  return answer;
}

struct Question {
  std::function<GtkWindow*()> parent;
  std::function<std::string()> language;
  std::string proxy;
  std::promise<std::optional<ProxyCredential>> answer;
};

}  // namespace

ProxySignInPrompt sign_in_prompt(std::function<GtkWindow*()> parent,
                                 std::function<std::string()> language) {
  return [parent = std::move(parent), language = std::move(language)](const std::string& proxy) {
    // Lives on the waiting thread's stack and is passed by pointer: the wait on the future keeps
    // it in place until the callback has set the answer, after which the callback must not use it.
    Question question{parent, language, proxy, {}};
    auto answer = question.answer.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto& asked = *static_cast<Question*>(data);
          asked.answer.set_value(
              run_dialog(asked.parent(), sign_in_texts(asked.language(), asked.proxy)));
          return G_SOURCE_REMOVE;
        },
        &question);
    return answer.get();
  };
}

}  // namespace installer::linux_shell

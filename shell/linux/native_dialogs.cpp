/*
 * Shows GTK message boxes and file choosers and turns their responses into JSON answers or button
 * numbers. The page's dialogs do not block: the answer callback is moved to the heap, travels with
 * the "response" signal and is called once the dialog has been put away. The two run_ functions
 * instead spin a nested main loop and return when the user has responded, so other main loop work
 * can run during the call.
 */
#include "shell/linux/native_dialogs.hpp"

#include "shell/linux/glib_handle.hpp"

namespace installer::linux_shell {
namespace {

using Answer = std::function<void(Json)>;

// Any level other than "warning" and "error", the empty one included, is shown as information.
GtkMessageType message_type(const std::string& level) {
  if (level == "warning") return GTK_MESSAGE_WARNING;
  if (level == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// The result may point into `label`, so it is valid only while that string lives unchanged.
const char* label_or(const std::string& label, const char* fallback) {
  return label.empty() ? fallback : label.c_str();
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes ownership of the callback, which is freed when this handler returns.
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  // Closing the dialog by its frame or with Escape gives another response than ACCEPT, so it
  // counts as false for ask and confirm.
  const bool accepted = response == GTK_RESPONSE_ACCEPT;
  // Must be read before the dialog is destroyed, as the mark is stored on it.
  const bool yes_no = g_object_get_data(G_OBJECT(dialog), "installer-answers-bool") != nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*answer)(yes_no ? Json(accepted) : Json());
}

void show_message(GtkWindow* parent, const DialogRequest& request, Answer answer) {
  // The text goes in as an argument of "%s", so a message such as "50% done" is shown as it is and
  // not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(request.level), GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  switch (request.kind) {
    case DialogKind::ask:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(request.cancel_label, "No"),
                            GTK_RESPONSE_REJECT);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(request.ok_label, "Yes"),
                            GTK_RESPONSE_ACCEPT);
      // Only the presence of this entry matters; the dialog pointer merely serves as a value that
      // is not null. It makes the handler answer with a boolean instead of null.
      g_object_set_data(G_OBJECT(dialog), "installer-answers-bool", dialog);
      break;
    case DialogKind::confirm:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(request.cancel_label, "Cancel"),
                            GTK_RESPONSE_REJECT);
      gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(request.ok_label, "Ok"),
                            GTK_RESPONSE_ACCEPT);
      g_object_set_data(G_OBJECT(dialog), "installer-answers-bool", dialog);
      break;
    default:
      gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(request.ok_label, "Ok"),
                            GTK_RESPONSE_ACCEPT);
      break;
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new Answer(std::move(answer)));
  gtk_widget_show(dialog);
}

// Answers null on cancel or when no file name comes back.
void on_chooser_response(GtkNativeDialog* chooser, gint response, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  Json result;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    Json paths = Json::array();
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
    }
    // The list and its strings belong to the caller; the JSON array holds copies, so both can be
    // freed here.
    g_slist_free_full(files, g_free);
    const bool multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser));
    // The shape follows the mode and not the number of files: one chosen file gives ["/a"] with
    // multiple selection and "/a" without it.
    if (!paths.empty()) result = multiple ? paths : paths[0];
  }
  // Drops the reference received when the chooser was made. GTK does not own a native chooser, so
  // this must come after the last read from it.
  g_object_unref(chooser);
  (*answer)(result);
}

void show_chooser(GtkWindow* parent, const DialogRequest& request, Answer answer) {
  const bool save = request.kind == DialogKind::save;
  const GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), parent, action,
                                                              save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  // Saving names one file, so a request for several is ignored there.
  gtk_file_chooser_set_select_multiple(files, !save && request.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (!request.default_path.empty()) {
    if (save || g_file_test(request.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(files, request.default_path.c_str());
    } else {
      // Opening with a path that is not a folder preselects that file.
      gtk_file_chooser_set_filename(files, request.default_path.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The chooser stays alive through the creator's reference, which is kept until the response
  // handler drops it.
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response),
                   new Answer(std::move(answer)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void show_native_dialog(GtkWindow* parent, const DialogRequest& request, Answer answer) {
  if (request.kind == DialogKind::open || request.kind == DialogKind::save) {
    show_chooser(parent, request, std::move(answer));
  } else {
    show_message(parent, request, std::move(answer));
  }
}

int run_warning_dialog(const std::string& title, const std::string& text,
                       const std::string& first_button, const std::string& second_button) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The response ids 0 and 1 are the button indexes that the function returns.
  gtk_dialog_add_button(GTK_DIALOG(dialog), first_button.c_str(), 0);
  gtk_dialog_add_button(GTK_DIALOG(dialog), second_button.c_str(), 1);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();  // let the dialog leave the screen
  // GTK's own responses are negative: closing the dialog gives GTK_RESPONSE_DELETE_EVENT, -4,
  // which becomes -1.
  return response == 0 || response == 1 ? response : -1;
}

void run_error_dialog(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The response is ignored, since OK and closing mean the same here.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace installer::linux_shell

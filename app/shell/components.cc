// The shell components' own commands that the page sends, served with
// GTK and GIO: native dialogs, page log lines, opening links and revealing
// files, process exit and restart, the application's identity and page
// events. A granted command that this platform cannot serve fails with a
// clear error; none pretends success.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "app/shell/gobject.h"
#include "app/shell/shell.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"

namespace qv::app::shell {

namespace {

using nlohmann::json;

// Gives argument errors one wording, for example "invalid args `url` for command `open_url`:
// expected a string".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// Reads an optional member of a given type; absent and null read as none.
template <class T>
Result<std::optional<T>, std::string> optional_arg(const json& obj, const char* key,
                                                   std::string_view command) {
  // There are three outcomes: an error for a wrong type, an empty optional for an absent or null
  // member, and the value. The branch is chosen at compile time, and a T other than string or bool
  // takes the integer one.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return std::optional<T>(it->get<std::string>());
    return Err(invalid_args(key, command, "expected a string"));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return std::optional<T>(it->get<bool>());
    return Err(invalid_args(key, command, "expected a boolean"));
  } else {
    if (it->is_number_integer() || it->is_number_unsigned()) {
      return std::optional<T>(it->get<T>());
    }
    return Err(invalid_args(key, command, "expected an integer"));
  }
}

// Builds on optional_arg, so an explicit null is reported as a missing key, while a wrong type
// keeps its own message.
template <class T>
Result<T, std::string> required_arg(const json& obj, const char* key, std::string_view command) {
  QV_ASSIGN_OR_RETURN(std::optional<T> v, optional_arg<T>(obj, key, command));
  if (!v) return Err(invalid_args(key, command, fmt::format("missing required key {}", key)));
  return std::move(*v);
}

// A filter's extensions as case-insensitive glob patterns ("*.[cC][sS][vV]").
std::string extension_pattern(std::string_view ext) {
  std::string p = "*.";
  for (char c : ext) {
    const char lo = g_ascii_tolower(c), up = g_ascii_toupper(c);
    // Digits and bytes outside ASCII have no case pair and are copied as they are: "mp3" becomes
    // "*.[mM][pP]3".
    if (lo == up) {
      p += c;
    } else {
      p += '[';
      p += lo;
      p += up;
      p += ']';
    }
  }
  return p;
}

// Lenient towards the page: without a "filters" array nothing is added, and entries that are not
// objects or extensions that are not strings are skipped without an error.
void add_filters(GtkFileChooser* chooser, const json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const json& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    const std::string name = f.value("name", "");
    if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
    if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
      for (const json& e : *exts) {
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, extension_pattern(e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Keeps the reply alive between the command's return and the user's answer. The function that
// opens the dialog allocates it and the response handler deletes it.
struct DialogState {
  CommandReply reply;
  bool multiple = false;
};

void on_file_response(GtkNativeDialog* dialog, int response, gpointer data) {
  // Takes over the reference file_dialog created the dialog with.
  const GObjectPtr<GtkNativeDialog> owned(dialog);
  // Deletes the state when the handler returns, so the handler must not run twice for the same
  // dialog.
  std::unique_ptr<DialogState> state(static_cast<DialogState*>(data));
  // Cancelling or closing the dialog is a normal answer, so the page gets null and not an error.
  if (response != GTK_RESPONSE_ACCEPT) {
    state->reply.resolve("null");
  } else if (state->multiple) {
    json paths = json::array();
    const GStringListPtr files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
    for (GSList* f = files.get(); f; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
    }
    // File names on Linux may hold bytes that are not UTF-8, on which dump throws by default; the
    // replace handler puts a replacement character there instead.
    state->reply.resolve(paths.dump(-1, ' ', false, json::error_handler_t::replace));
  } else {
    const std::string path = take_string(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    state->reply.resolve(json_string(path));
  }
}

// Shows the dialog and returns without waiting; on_file_response answers the reply later. Argument
// errors are answered here, before any dialog exists.
void file_dialog(Shell& shell, bool save, std::string_view command, const json& args,
                 CommandReply reply) {
  // args is const, and operator[] on a const object must not be used with a missing key, so
  // contains has to come first.
  const json options =
      args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
  auto directory = optional_arg<bool>(options, "directory", command);
  auto multiple = optional_arg<bool>(options, "multiple", command);
  auto title = optional_arg<std::string>(options, "title", command);
  auto default_path = optional_arg<std::string>(options, "defaultPath", command);
  // Walks the four results in order and reports the first failure. Past this loop all four hold a
  // value, which the dereferences below rely on.
  for (const std::string* e :
       {directory ? nullptr : &directory.error(), multiple ? nullptr : &multiple.error(),
        title ? nullptr : &title.error(), default_path ? nullptr : &default_path.error()}) {
    if (e) {
      reply.reject_text(*e);
      return;
    }
  }
  // Saving overrides "directory" here and "multiple" below, since a save dialog yields one file
  // path.
  const bool pick_dir = !save && directory->value_or(false);
  const GtkFileChooserAction action = save       ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : pick_dir ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string heading = title->value_or(save       ? "Save"
                                              : pick_dir ? "Choose a folder"
                                                         : "Open");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(heading.c_str(), shell.main_window(), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const bool many = !save && multiple->value_or(false);
  gtk_file_chooser_set_select_multiple(chooser, many);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // For "/home/u/out.csv", when that is not a folder, the dialog starts in "/home/u" and a save
  // dialog also suggests "out.csv". An existing folder is opened itself.
  if (*default_path && !(*default_path)->empty()) {
    const std::filesystem::path p(**default_path);
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing; it then counts as
    // a file path.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      // A bare name such as "out.csv" has no parent, so the dialog keeps its own starting folder.
      if (p.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  // The filters are patterns for file names, which have no use when a folder is being picked.
  if (!pick_dir) add_filters(chooser, options);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // many is stored with the reply because the handler chooses by it between a list of paths and a
  // single string.
  auto* state = new DialogState{std::move(reply), many};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Turns the button into a boolean: OK and Yes give true, while Cancel, No and closing the window
// give false.
void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  std::unique_ptr<DialogState> state(static_cast<DialogState*>(data));
  state->reply.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true"
                                                                                   : "false");
  // GTK itself holds a reference to a top-level window, so the dialog stays until it is destroyed
  // explicitly.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Like file_dialog, it returns while the dialog is still open and leaves the answer to the
// response handler. Wrong types are rejected, but an unknown "kind" falls back to info and unknown
// "buttons" to a single OK.
void message_dialog(Shell& shell, std::string_view command, const json& args, CommandReply reply) {
  auto message = required_arg<std::string>(args, "message", command);
  auto title = optional_arg<std::string>(args, "title", command);
  auto kind = optional_arg<std::string>(args, "kind", command);
  auto buttons = optional_arg<std::string>(args, "buttons", command);
  for (const std::string* e :
       {message ? nullptr : &message.error(), title ? nullptr : &title.error(),
        kind ? nullptr : &kind.error(), buttons ? nullptr : &buttons.error()}) {
    if (e) {
      reply.reject_text(*e);
      return;
    }
  }
  const std::string k = kind->value_or("info");
  const GtkMessageType type = k == "warning" ? GTK_MESSAGE_WARNING
                              : k == "error" ? GTK_MESSAGE_ERROR
                                             : GTK_MESSAGE_INFO;
  const std::string b = buttons->value_or("Ok");
  const GtkButtonsType bt = b == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                            : b == "YesNo"  ? GTK_BUTTONS_YES_NO
                                            : GTK_BUTTONS_OK;
  // The message goes in as an argument to "%s", because as the format string itself a percent sign
  // in the page's text would be read as a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(shell.main_window(), GTK_DIALOG_MODAL, type, bt, "%s",
                                             message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title->value_or(shell.config().product_name).c_str());
  auto* state = new DialogState{std::move(reply), false};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state);
  gtk_widget_show(dialog);
}

// Levels outside 1 to 5 are accepted and moved to the nearest end: 0 logs as trace and 9 as error.
void page_log(std::string_view command, const json& args, CommandReply reply) {
  auto level = required_arg<int64_t>(args, "level", command);
  auto message = required_arg<std::string>(args, "message", command);
  if (!level || !message) {
    reply.reject_text(!level ? level.error() : message.error());
    return;
  }
  // Levels of the logging component: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
  const LogLevel l = *level >= 5   ? LogLevel::Error
                     : *level == 4 ? LogLevel::Warn
                     : *level == 3 ? LogLevel::Info
                     : *level == 2 ? LogLevel::Debug
                                   : LogLevel::Trace;
  log(l, "webview", *message);
  reply.resolve("null");
}

// Owned by the pending launch and deleted in on_launched; what is used for the error text alone.
struct LaunchState {
  CommandReply reply;
  std::string what;
};

// Completes the launches of both open_url and the reveal commands, so either way the page gets
// null on success and the address with GIO's reason on failure.
void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchState> state(static_cast<LaunchState*>(data));
  GErrorPtr error;
  if (g_app_info_launch_default_for_uri_finish(result, GErrorOut(error))) {
    state->reply.resolve("null");
  } else {
    state->reply.reject_text(fmt::format("failed to open {}: {}", state->what, error->message));
  }
}

void open_url(Shell& shell, std::string_view command, const json& args, CommandReply reply) {
  auto url = required_arg<std::string>(args, "url", command);
  if (!url) {
    reply.reject_text(url.error());
    return;
  }
  // The access list decides before the desktop is asked to open anything, and its own message goes
  // back to the page.
  if (auto allowed = shell.access_list().check_open_url(*url); !allowed) {
    reply.reject_text(allowed.error());
    return;
  }
  // The launch finishes after this function has returned, so the state gets its own copy of the
  // URL and takes over the reply.
  g_app_info_launch_default_for_uri_async(url->c_str(), nullptr, nullptr, on_launched,
                                          new LaunchState{std::move(reply), *url});
}

// Holds what the fallback needs if the file manager does not answer: the reply still to be given
// and the folder to open.
struct RevealState {
  CommandReply reply;
  std::string folder_uri;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealState> state(static_cast<RevealState*>(data));
  GErrorPtr error;
  // ret is null on any failure of the call, including an absent service or the timeout set in
  // reveal_items.
  const GVariantPtr ret = GVariantPtr::adopt(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, GErrorOut(error)));
  if (ret) {
    state->reply.resolve("null");
    return;
  }
  // No file manager offers to select the item: open its folder instead.
  g_app_info_launch_default_for_uri_async(
      state->folder_uri.c_str(), nullptr, nullptr, on_launched,
      new LaunchState{std::move(state->reply), state->folder_uri});
}

// Tries the file manager's D-Bus interface, which can select the items, and falls back to opening
// a folder when the session bus or the call fails. All paths are checked first, so one bad path
// means nothing is shown.
void reveal_items(std::string_view command, const json& args, CommandReply reply) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array() || it->empty()) {
    reply.reject_text(invalid_args("paths", command, "expected a non-empty list of paths"));
    return;
  }
  // Once initialised, the builder owns memory until it is ended or cleared, which is why each
  // early return below clears it.
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  std::string first_folder;
  for (const json& p : *it) {
    if (!p.is_string()) {
      g_variant_builder_clear(&uris);
      reply.reject_text(invalid_args("paths", command, "expected a list of strings"));
      return;
    }
    std::error_code ec;
    // Gives an absolute path, which g_filename_to_uri requires, and fails for a path that does not
    // exist. Symbolic links are resolved, so the real file is the one revealed.
    const std::filesystem::path abs = std::filesystem::canonical(p.get<std::string>(), ec);
    if (ec) {
      g_variant_builder_clear(&uris);
      reply.reject_text(fmt::format("failed to reveal {}: {}", p.get<std::string>(), ec.message()));
      return;
    }
    const std::string uri = take_string(g_filename_to_uri(abs.c_str(), nullptr, nullptr));
    // The fallback opens one folder, that of the first path, even if the others lie elsewhere.
    if (first_folder.empty()) {
      first_folder = take_string(g_filename_to_uri(abs.parent_path().c_str(), nullptr, nullptr));
    }
    g_variant_builder_add(&uris, "s", uri.c_str());
  }
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
  if (!bus) {
    g_variant_builder_clear(&uris);
    g_app_info_launch_default_for_uri_async(first_folder.c_str(), nullptr, nullptr, on_launched,
                                            new LaunchState{std::move(reply), first_folder});
    return;
  }
  // g_variant_new consumes the builder, so no clear follows. ShowItems takes a list of URIs and a
  // startup id, hence "(ass)". After 5000 ms without an answer the call fails and on_show_items
  // opens the folder.
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_show_items, new RevealState{std::move(reply), first_folder});
}

// Expects one of the four names dispatch_component lets through; a name other than "listen" and
// "unlisten" is handled as an emit.
void event_command(Shell& shell, std::string_view command, const json& args, CommandReply reply) {
  if (command == "listen") {
    auto event = required_arg<std::string>(args, "event", command);
    auto handler = required_arg<uint64_t>(args, "handler", command);
    if (!event || !handler) {
      reply.reject_text(!event ? event.error() : handler.error());
      return;
    }
    // The answer is the listener's id, which the page sends back as "eventId" to unlisten.
    reply.resolve(std::to_string(shell.add_listener(*event, *handler)));
  } else if (command == "unlisten") {
    auto id = required_arg<uint64_t>(args, "eventId", command);
    if (!id) {
      reply.reject_text(id.error());
      return;
    }
    shell.remove_listener(*id);
    reply.resolve("null");
  } else {  // emit, emit_to: this shell has one web view, which gets every event
    auto event = required_arg<std::string>(args, "event", command);
    if (!event) {
      reply.reject_text(event.error());
      return;
    }
    const auto payload = args.find("payload");
    // An event without a payload is delivered with null. The replace handler keeps invalid UTF-8
    // from making dump throw.
    shell.emit(*event, payload == args.end()
                           ? "null"
                           : payload->dump(-1, ' ', false, json::error_handler_t::replace));
    reply.resolve("null");
  }
}

}  // namespace

// A branch that hands the reply to a handler returns at once, so any command reaching the
// rejection at the end still has its reply unmoved. A new branch has to keep to this.
void dispatch_component(Shell& shell, std::string_view component, std::string_view command,
                        const std::string& args_json, CommandReply reply) {
  // Bounded: an event's payload is written back out, which recurses.
  json args = parse_json_bounded(args_json).value_or(json(nullptr));
  // Unreadable JSON was turned into null above, so it ends here with the same message as a list or
  // a number. The handlers can therefore call find and contains on an object.
  if (!args.is_object()) {
    reply.reject_text(
        fmt::format("invalid args for command `{}`: expected a JSON object", command));
    return;
  }
  const ShellConfig& cfg = shell.config();
  if (component == "app") {
    if (command == "version") return reply.resolve(json_string(cfg.version));
    if (command == "name") return reply.resolve(json_string(cfg.product_name));
    if (command == "identifier") return reply.resolve(json_string(cfg.identifier));
    // Reports the version of the WebKitGTK library in use at run time, not that of the operating
    // system.
    if (command == "platform_version") {
      return reply.resolve(
          json_string(fmt::format("{}.{}.{}", webkit_get_major_version(),
                                  webkit_get_minor_version(), webkit_get_micro_version())));
    }
  } else if (component == "dialog") {
    if (command == "open" || command == "save") {
      return file_dialog(shell, command == "save", command, args, std::move(reply));
    }
    if (command == "message") return message_dialog(shell, command, args, std::move(reply));
  } else if (component == "log" && command == "log") {
    return page_log(command, args, std::move(reply));
  } else if (component == "opener") {
    if (command == "open_url") return open_url(shell, command, args, std::move(reply));
    if (command == "reveal_item_in_dir") return reveal_items(command, args, std::move(reply));
  } else if (component == "process") {
    if (command == "exit" || command == "restart") {
      // A code of the wrong type is rejected for restart too, although the value is used by exit
      // alone.
      auto code = optional_arg<int64_t>(args, "code", command);
      if (!code) return reply.reject_text(code.error());
      // The reply is given before restart or exit is called, since afterwards there may be no
      // process left to send it.
      reply.resolve("null");
      if (command == "restart") return shell.restart();
      // Keeps the low eight bits, which is what a Linux parent process sees of an exit status: 256
      // becomes 0 and -1 becomes 255. Without a code the status is 0.
      return shell.exit(static_cast<int>(code->value_or(0) & 0xff));
    }
  } else if (component == "window") {
    // Of the window's granted reads, the page's layout needs these two.
    const std::string label = args.contains("label") && args["label"].is_string()
                                  ? args["label"].get<std::string>()
                                  : cfg.windows.front().label;
    // Without a string "label" the first configured window is used, so cfg.windows must not be
    // empty in that case. An unknown label is an error, not an empty size.
    if (command == "inner_size") {
      auto size = shell.inner_size(label);
      if (!size) return reply.reject_text(fmt::format("window not found: {}", label));
      return reply.resolve(json{{"width", size->first}, {"height", size->second}}.dump());
    }
    if (command == "title") {
      auto title = shell.window_title(label);
      if (!title) return reply.reject_text(fmt::format("window not found: {}", label));
      return reply.resolve(json_string(*title));
    }
  } else if (component == "event") {
    if (command == "listen" || command == "unlisten" || command == "emit" || command == "emit_to") {
      return event_command(shell, command, args, std::move(reply));
    }
  }
  // Also reached when the component is known but the command is not, so the page gets an error
  // instead of waiting for an answer.
  reply.reject_text(
      fmt::format("Command plugin:{}|{} is not supported on Linux", component, command));
}

}  // namespace qv::app::shell

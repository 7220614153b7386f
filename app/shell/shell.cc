// The GTK/WebKitGTK shell. The web view only ever shows the application's
// own origin; the native message handler lives in a script world of its
// own, so only the injected bridge of the top frame can post to it.
#include "app/shell/shell.h"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/host/scheme.h"
#include "app/shell/gobject.h"
#include "app/shell/menu.h"
#include "app/shell/scripts.h"
#include "app/spine/logging.h"
#include "app/spine/private_dirs.h"
#include "app/userfiles/acl.h"

namespace qv::app::shell {

namespace {

constexpr std::string_view kOwnPrefix = "qv://localhost/";

bool is_own_uri(std::string_view uri) {
  return uri.starts_with(kOwnPrefix) || uri == kAppOrigin;
}

// Page assets are served here; everything else of the scheme goes to the
// tile bridge.
bool is_asset_request(std::string_view uri) {
  if (uri == kAppOrigin) return true;
  if (!uri.starts_with(kOwnPrefix)) return false;
  return !uri.substr(kOwnPrefix.size() - 1).starts_with("/tile/");
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  const GBytesPtr bytes = GBytesPtr::adopt(g_bytes_new(response.body.data(), response.body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> r(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(r.get(), static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(r.get(), value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(r.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r.get());
}

// Answers one scheme request on the main thread, from whichever thread the
// answer comes.
class SchemeSink final : public SchemeResponder::Sink {
 public:
  SchemeSink(Shell& shell, WebKitURISchemeRequest* request)
      : shell_(shell), request_(GObjectRef<WebKitURISchemeRequest>::retain(request)) {}

  void send(SchemeResponse response) override {
    // The closure owns the request until the main thread has answered it.
    shell_.run_on_main([request = std::move(request_), response = std::move(response)] {
      finish_scheme_request(request.get(), response);
    });
  }

 private:
  Shell& shell_;
  GObjectRef<WebKitURISchemeRequest> request_;
};

using ScriptReplyRef = RefPtr<WebKitScriptMessageReply, &webkit_script_message_reply_ref,
                              &webkit_script_message_reply_unref>;

// Answers one command of the page on the main thread.
class JsReplySink final : public CommandReply::Sink {
 public:
  JsReplySink(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(shell),
        reply_(ScriptReplyRef::retain(reply)),
        context_(GObjectRef<JSCContext>::retain(context)) {}

  void send(bool ok, std::string json) override {
    std::string text =
        ok ? R"({"ok":true,"value":)" + json + "}" : R"({"ok":false,"error":)" + json + "}";
    shell_.run_on_main(
        [reply = std::move(reply_), context = std::move(context_), text = std::move(text)] {
          GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), text.c_str()));
          webkit_script_message_reply_return_value(reply.get(), value.get());
        });
  }

 private:
  Shell& shell_;
  ScriptReplyRef reply_;
  GObjectRef<JSCContext> context_;
};

using UserScriptRef = RefPtr<WebKitUserScript, &webkit_user_script_ref, &webkit_user_script_unref>;

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

void open_externally(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> uri(static_cast<std::string*>(data));
        GErrorPtr error;
        if (!g_app_info_launch_default_for_uri_finish(result, GErrorOut(error))) {
          log_warn("shell", "cannot open {}: {}", *uri, error->message);
        }
      },
      new std::string(uri));
}

bool external_scheme(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

}  // namespace

Shell::Shell(StartupContext context, AppPaths paths, Hooks hooks)
    : context_(std::move(context)), paths_(std::move(paths)), hooks_(std::move(hooks)) {
  // Several instances may run at once (and a restart starts its successor
  // while this one ends), so no single-instance D-Bus name is claimed.
  app_.reset(gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
  g_signal_connect(app_.get(), "startup", G_CALLBACK(&Shell::on_startup), this);
  g_signal_connect(app_.get(), "activate", G_CALLBACK(&Shell::on_activate), this);
  g_signal_connect(app_.get(), "shutdown", G_CALLBACK(&Shell::on_shutdown), this);
}

Shell::~Shell() {
  if (pool_) pool_->join();
  // The web context goes before the application that its views belong to.
  web_context_.reset();
  app_.reset();
}

void Shell::run() {
  g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
}

void Shell::on_startup(GApplication*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  GObjectPtr<GMenuModel> menu = build_app_menu();
  gtk_application_set_menubar(shell->app_.get(), menu.get());

  const auto& icon = shell->context_.default_window_icon;
  if (icon.size() == 32 * 32 * 4) {
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          32, 32, 32 * 4, nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
  }
}

void Shell::on_activate(GApplication*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->ready_) {
    if (shell->window_) gtk_window_present(shell->window_);
    return;
  }
  shell->ready_ = true;
  shell->create_main_window();
  shell->context_.assets.setup();
  if (shell->hooks_.setup) {
    if (auto r = shell->hooks_.setup(*shell); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  if (shell->hooks_.on_run_event) shell->hooks_.on_run_event(*shell, RunEvent::Ready);
}

void Shell::on_shutdown(GApplication*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->hooks_.on_run_event) shell->hooks_.on_run_event(*shell, RunEvent::Exit);
}

void Shell::create_main_window() {
  const WindowConfig& cfg = context_.config.windows.front();

  // The web view keeps the page's local storage (the support contact
  // details among it) and its caches in folders named after the program,
  // which it would make as the file-creation mask allows (0777 under mask
  // 0): they are made private before it starts, and kept so.
  if (const char* program = g_get_prgname()) {
    for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
      const std::filesystem::path dir = std::filesystem::path(base) / program;
      if (auto made = make_folder_private(dir); !made) {
        log_warn("shell", "cannot make {} private: {}", dir.string(), made.error().message());
      }
    }
  }
  web_context_.reset(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(web_context_.get(), "qv", &Shell::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "qv");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qv");

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content.get(), kMessageHandler, kBridgeWorld);
  g_signal_connect(content.get(), "script-message-with-reply-received::qv",
                   G_CALLBACK(&Shell::on_script_message), this);
  const char* allow[] = {"qv://localhost/*", nullptr};
  const auto add_script = [&](std::string_view source, const char* world) {
    const std::string text(source);
    const UserScriptRef script = UserScriptRef::adopt(
        world
            ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  };
  add_script(kBridgeScript, kBridgeWorld);
  add_script(kApiScript, nullptr);
  // The components' page scripts, in registration order.
  add_script(kDialogScript, nullptr);
  add_script(kOpenerScript, nullptr);
  // Map-debug mode: the page records what each tile URL received.
  if (map_debug_mode()) add_script(kMapDebugScript, nullptr);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                       "user-content-manager", content.get(), "settings",
                                       settings.get(), nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);

  GtkWidget* window = gtk_application_window_new(app_.get());
  window_ = GTK_WINDOW(window);
  gtk_widget_set_name(window, cfg.label.c_str());
  gtk_window_set_title(window_, cfg.title.c_str());
  // The sizes are the page's: the web view gets them, the menu bar comes on
  // top. The minimum is the view's own request; the default size is set on
  // the window and grown by the menu bar once the first layout shows it.
  gtk_window_set_default_size(window_, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(cfg.min_width),
                              static_cast<int>(cfg.min_height));
  g_signal_connect(view_, "size-allocate", G_CALLBACK(&Shell::on_first_view_allocation), this);
  gtk_window_set_resizable(window_, cfg.resizable);
  gtk_window_set_decorated(window_, cfg.decorations);
  gtk_window_set_deletable(window_, cfg.closable);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  install_menu_actions(app_.get(), GTK_APPLICATION_WINDOW(window), context_.config.product_name,
                       context_.config.version);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, fmt::format("{}/{}", kAppOrigin, cfg.page).c_str());
  if (cfg.visible) gtk_widget_show_all(window);
  if (cfg.focused) gtk_window_present(window_);
}

void Shell::on_first_view_allocation(GtkWidget* view, GdkRectangle* allocation, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const WindowConfig& cfg = shell->context_.config.windows.front();
  int width = 0;
  int height = 0;
  gtk_window_get_size(shell->window_, &width, &height);
  const int extra_w = std::max(0, width - allocation->width);
  const int extra_h = std::max(0, height - allocation->height);
  // Until the menu bar takes its place the view has the whole window; the
  // first layout that shows it sets the size once, then the user's rules.
  if (extra_w == 0 && extra_h == 0) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_first_view_allocation),
                                       self);
  // A resize asked for inside a layout pass is lost: ask after it.
  shell->pending_size_ = {static_cast<int>(cfg.width) + extra_w,
                          static_cast<int>(cfg.height) + extra_h};
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* s = static_cast<Shell*>(self);
        if (s->window_) {
          gtk_window_resize(s->window_, s->pending_size_.first, s->pending_size_.second);
        }
        return G_SOURCE_REMOVE;
      },
      shell);
}

std::optional<std::pair<int, int>> Shell::inner_size(std::string_view label) const {
  if (!window_ || !view_ || label != context_.config.windows.front().label) return std::nullopt;
  // Physical pixels, as the page's window API reports them.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
  return std::pair{gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * scale,
                   gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * scale};
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (is_asset_request(uri)) {
    AssetResponse a = serve_asset(shell->context_.assets, uri);
    SchemeResponse r{a.status, std::move(a.headers), std::move(a.body)};
    r.headers.insert(r.headers.begin(), {"Content-Type", a.content_type});
    finish_scheme_request(request, r);
    return;
  }
  SchemeResponder responder(std::make_unique<SchemeSink>(*shell, request));
  if (shell->hooks_.scheme) shell->hooks_.scheme(*shell, uri, std::move(responder));
}

Origin Shell::page_origin() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  Origin origin;
  origin.local = uri && is_own_uri(uri);
  if (!origin.local && uri) origin.url = uri;
  return origin;
}

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  CommandReply answer(std::make_unique<JsReplySink>(*shell, reply, jsc_value_get_context(value)));
  if (!jsc_value_is_object(value)) {
    answer.reject_text("malformed command message");
    return TRUE;
  }
  GObjectPtr<JSCValue> cmd(jsc_value_object_get_property(value, "cmd"));
  GObjectPtr<JSCValue> args(jsc_value_object_get_property(value, "args"));
  if (!jsc_value_is_string(cmd.get()) || !jsc_value_is_string(args.get())) {
    answer.reject_text("malformed command message");
    return TRUE;
  }
  shell->handle_request(take_string(jsc_value_to_string(cmd.get())),
                        take_string(jsc_value_to_string(args.get())), shell->page_origin(),
                        std::move(answer));
  return TRUE;
}

void Shell::handle_request(std::string name, std::string args_json, const Origin& origin,
                           CommandReply reply) {
  const std::string& label = context_.config.windows.front().label;
  if (auto ok = context_.access_list.authorize(name, label, label, origin); !ok) {
    reply.reject_text(ok.error());
    return;
  }
  if (auto component = split_component_command(name)) {
    dispatch_component(*this, component->component, component->command, args_json,
                       std::move(reply));
    return;
  }
  if (hooks_.dispatch) {
    hooks_.dispatch(*this, CommandRequest{std::move(name), std::move(args_json)}, std::move(reply));
  } else {
    reply.reject_text(fmt::format("Command {} not found", name));
  }
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // "about:srcdoc" is an inline frame showing text the page itself gave it
  // (the sandboxed terms page); no top-level page can navigate there.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_uri(uri) || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else leaves the window: web and mail links the user clicked
  // open with the system handler; any other navigation is refused.
  if (external_scheme(uri) && webkit_navigation_action_is_user_gesture(action)) {
    open_externally(uri);
  } else {
    log_warn("shell", "refused navigation to {}", uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(self)->listeners_.clear();
}

uint64_t Shell::add_listener(std::string event, uint64_t handler) {
  const uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), handler));
  return id;
}

void Shell::remove_listener(uint64_t event_id) {
  listeners_.erase(event_id);
}

void Shell::emit(std::string_view event, std::string payload_json) {
  run_on_main([this, event = std::string(event), payload = std::move(payload_json)] {
    deliver_event(event, payload);
  });
}

void Shell::deliver_event(const std::string& event, const std::string& payload_json) {
  if (!view_ || !page_origin().local) return;
  if (!nlohmann::json::accept(payload_json)) {
    log_error("shell", "event {} dropped: its payload is not JSON", event);
    return;
  }
  std::string script = "(function(q){if(!q)return;";
  bool any = false;
  for (const auto& [id, listener] : listeners_) {
    if (listener.first != event) continue;
    script += fmt::format("q.__dispatch({},{},{},{});", listener.second, json_string(event), id,
                          payload_json);
    any = true;
  }
  if (!any) return;
  script += "})(window.__QV__);";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::run_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_function, new std::function<void()>(std::move(fn)),
                  &delete_function);
}

void Shell::spawn_blocking(std::function<void()> job) {
  std::call_once(pool_once_, [this] {
    pool_ = std::make_unique<asio::thread_pool>(std::max(8u, std::thread::hardware_concurrency()));
  });
  asio::post(*pool_, [job = std::move(job)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    job();
    job = nullptr;
    // glibc keeps what a thread frees in that thread's arena; after a long
    // job (an analysis, a column load, an ingest) that can be gigabytes the
    // process no longer uses. Short jobs (tile requests) skip the trim.
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(50)) {
      malloc_trim(0);
    }
  });
}

std::optional<std::string> Shell::window_title(std::string_view label) const {
  if (!window_ || label != context_.config.windows.front().label) return std::nullopt;
  const char* title = gtk_window_get_title(window_);
  return std::string(title ? title : "");
}

bool Shell::set_window_title(std::string_view label, std::string_view title) {
  if (!window_ || label != context_.config.windows.front().label) return false;
  gtk_window_set_title(window_, std::string(title).c_str());
  return true;
}

void Shell::exit(int code) {
  exit_code_ = code;
  run_on_main([this] { g_application_quit(G_APPLICATION(app_.get())); });
}

void Shell::restart() {
  restart_ = true;
  exit(0);
}

AppPaths resolve_paths(std::string_view identifier) {
  AppPaths p;
  const std::string id(identifier);
  p.data_dir = std::filesystem::path(g_get_user_data_dir()) / id;
  p.log_dir = std::filesystem::path(g_get_user_state_dir()) / id / "logs";
  p.cache_dir = std::filesystem::path(g_get_user_cache_dir()) / id;
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) p.downloads = d;
  return p;
}

}  // namespace qv::app::shell

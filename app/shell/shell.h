// The desktop shell on GTK 3 and WebKitGTK: the application and its event
// loop, the window "main" with its menu bar and web view, the "qv" scheme,
// the command channel and the shell components' own commands.
//
// Threads: every GTK and WebKit call runs on the main thread; other threads
// reach it through run_on_main (emit, replies and scheme answers do so).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/host/shell_config.h"
#include "app/shell/gobject.h"
#include "app/spine/handle.h"
#include "core/result.h"

namespace asio {
class thread_pool;
}

namespace qv::app::shell {

enum class RunEvent { Ready, Exit };

// What the program registers with the shell.
struct Hooks {
  // The application's own commands (names without "plugin:").
  CommandHandler dispatch;
  // Run once on the main thread after the window "main" exists.
  std::function<Result<void, std::string>(AppHandle&)> setup;
  // Every run event, after the shell's own handling of it.
  std::function<void(AppHandle&, RunEvent)> on_run_event;
  // Requests of the "qv" scheme other than the page's own assets.
  std::function<void(AppHandle&, std::string uri, SchemeResponder)> scheme;
};

class Shell final : public AppHandle {
 public:
  Shell(StartupContext context, AppPaths paths, Hooks hooks);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until the application quits and its exit event has
  // been handled. The window is created on the ready (activate) event.
  void run();

  int exit_code() const { return exit_code_; }
  bool restart_requested() const { return restart_; }

  GtkApplication* gtk_app() const { return app_.get(); }
  GtkWindow* main_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const AccessList& access_list() const { return context_.access_list; }
  const StartupContext& context() const { return context_; }

  // Page listeners registered through "plugin:event|listen"; main thread.
  uint64_t add_listener(std::string event, uint64_t handler);
  void remove_listener(uint64_t event_id);

  // AppHandle
  const ShellConfig& config() const override { return context_.config; }
  const AppPaths& paths() const override { return paths_; }
  ManagedObjects& managed() override { return managed_; }
  void emit(std::string_view event, std::string payload_json) override;
  void run_on_main(std::function<void()> fn) override;
  void spawn_blocking(std::function<void()> job) override;
  std::optional<std::string> window_title(std::string_view label) const override;
  bool set_window_title(std::string_view label, std::string_view title) override;
  // The web view's size in physical pixels (what the page is laid out in);
  // none for an unknown window or before the window exists.
  std::optional<std::pair<int, int>> inner_size(std::string_view label) const;
  // The program's own windows, captured on the main thread (screenshot.cc).
  std::shared_ptr<WindowCapture> window_capture() override;
  void exit(int code) override;
  void restart() override;

  // One request of the command channel, already decoded: access test, then
  // the component or the application's dispatcher. Main thread.
  void handle_request(std::string name, std::string args_json, const Origin& origin,
                      CommandReply reply);

 private:
  static void on_startup(GApplication* app, gpointer self);
  static void on_activate(GApplication* app, gpointer self);
  static void on_shutdown(GApplication* app, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_first_view_allocation(GtkWidget* view, GdkRectangle* allocation, gpointer self);
  std::pair<int, int> pending_size_{0, 0};  // the window's size once the menu bar shows

  void create_main_window();
  Origin page_origin() const;
  void deliver_event(const std::string& event, const std::string& payload_json);

  StartupContext context_;
  AppPaths paths_;
  Hooks hooks_;
  ManagedObjects managed_;

  GObjectPtr<GtkApplication> app_;
  GObjectPtr<WebKitWebContext> web_context_;
  GtkWindow* window_ = nullptr;    // owned by GTK once shown
  WebKitWebView* view_ = nullptr;  // owned by the window
  bool ready_ = false;

  // Listener id -> (event name, page handler id); main thread only.
  std::map<uint64_t, std::pair<std::string, uint64_t>> listeners_;
  uint64_t next_listener_ = 1;

  std::once_flag pool_once_;
  std::unique_ptr<asio::thread_pool> pool_;

  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};
};

// Answers a component command ("plugin:<component>|<command>") that the
// access list granted. Main thread.
void dispatch_component(Shell& shell, std::string_view component, std::string_view command,
                        const std::string& args_json, CommandReply reply);

// The folders of the running user for the application `identifier` (XDG).
AppPaths resolve_paths(std::string_view identifier);

}  // namespace qv::app::shell

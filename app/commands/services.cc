#include "app/commands/services.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/host/shell_config.h"
#include "app/services/activity.h"
#include "app/services/analytics.h"
#include "app/services/screenshot.h"
#include "app/services/support.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "app/spine/state.h"

namespace qv::app::commands {

namespace {
// The support commands log under the support report's own target.
constexpr std::string_view kSupportTarget = "qv_app::commands::support_report";
}  // namespace

void register_analytics_commands(Dispatcher& d) {
  d.add_sync("analytics_event", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto analytics, c.managed<Analytics>("analytics"));
    QV_ASSIGN_OR_RETURN(auto name, c.arg<std::string>("name"));
    QV_ASSIGN_OR_RETURN(auto props, c.arg<std::optional<nlohmann::json>>("props"));
    analytics->track(name, props.value_or(nullptr));
    return reply_null();
  });
}

void register_update_commands(Dispatcher& d, update::Settings settings) {
  d.add_async("update_check", [settings](CommandCall& c) -> AsyncStep {
    const std::string version = c.app().config().version;
    return AsyncStep::blocking(
        [settings, version]() -> Outcome { return reply(update::check(settings, version)); });
  });
  d.add_async("update_download", [settings](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto url, c.arg<std::string>("url"));
    const std::filesystem::path downloads = c.app().paths().downloads;
    return AsyncStep::blocking([settings, url, downloads]() -> Outcome {
      auto saved = update::download(settings, url, downloads);
      if (!saved) return Err(Failure(saved.error()));
      return to_json(std::string_view(saved->string()));
    });
  });
}

void register_support_commands(Dispatcher& d, CollectorSettings collector) {
  d.add_async("support_report", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto activity, c.managed<ActivityLog>("activity"));
    SupportReportInput input;
    QV_ASSIGN_OR_RETURN(input.output_path, c.arg<std::string>("outputPath"));
    QV_ASSIGN_OR_RETURN(input.screenshot_png_base64,
                        c.arg<std::optional<std::string>>("screenshotPngBase64"));
    QV_ASSIGN_OR_RETURN(input.request_text, c.arg<std::optional<std::string>>("requestText"));
    QV_ASSIGN_OR_RETURN(input.contact_name, c.arg<std::optional<std::string>>("contactName"));
    QV_ASSIGN_OR_RETURN(input.contact_email, c.arg<std::optional<std::string>>("contactEmail"));
    QV_ASSIGN_OR_RETURN(input.include_database, c.arg<bool>("includeDatabase"));
    input.app_name = c.app().config().product_name;
    input.app_version = c.app().config().version;
    if (!c.app().paths().log_dir.empty()) input.log_dir = c.app().paths().log_dir;
    input.cache_dir = c.app().paths().cache_dir;
    return AsyncStep::blocking([state, activity, input = std::move(input)]() mutable -> Outcome {
      return reply(build_report(*state, *activity, std::move(input)));
    });
  });

  d.add_async("support_submit_ticket", [collector](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(auto activity, c.managed<ActivityLog>("activity"));
    SupportTicket args;
    QV_ASSIGN_OR_RETURN(args.screenshot, c.arg<std::optional<std::string>>("screenshotPngBase64"));
    QV_ASSIGN_OR_RETURN(args.request_text, c.arg<std::optional<std::string>>("requestText"));
    QV_ASSIGN_OR_RETURN(args.contact_name, c.arg<std::optional<std::string>>("contactName"));
    QV_ASSIGN_OR_RETURN(args.contact_email, c.arg<std::optional<std::string>>("contactEmail"));
    QV_ASSIGN_OR_RETURN(args.subject, c.arg<std::optional<std::string>>("subject"));
    QV_ASSIGN_OR_RETURN(args.include_database, c.arg<bool>("includeDatabase"));
    AppHandle* app = &c.app();
    return AsyncStep::blocking([state, activity, app, collector, args]() -> Outcome {
      auto key = submit_support_ticket(*state, *activity, *app, collector, args);
      if (!key) return Err(Failure(key.error()));
      std::string out;
      JsonObject o(out);
      o.field("issueKey", *key);
      o.close();
      return out;
    });
  });

  d.add_async("capture_app_window", [](CommandCall& c) -> AsyncStep {
    std::shared_ptr<WindowCapture> facility = c.app().window_capture();
    return AsyncStep::blocking(
        [facility]() -> Outcome {
          if (!facility) {
            log_warn(kSupportTarget,
                     "support report: enumerating windows failed: window capture is not "
                     "available in this session");
            return reply_null();
          }
          const std::string title = facility->requesting_window_title().value_or("");
          auto png = capture_screenshot_png(*facility, title, static_cast<uint32_t>(::getpid()));
          return reply(png);
        },
        "capture task failed");
  });
}

}  // namespace qv::app::commands

// The commands that front the outside services: the page's usage events,
// the update check and download, and the support report, ticket and window
// capture.
#pragma once

#include "app/services/support.h"
#include "app/services/update.h"

namespace qv::app::commands {

class Dispatcher;

// analytics_event {name, props}: tracks the page's event, replies null.
void register_analytics_commands(Dispatcher& d);

// update_check and update_download.
void register_update_commands(Dispatcher& d, update::Settings settings);

// support_report, support_submit_ticket and capture_app_window.
void register_support_commands(Dispatcher& d, CollectorSettings collector);

}  // namespace qv::app::commands

// The scripts the shell injects at document start into the top frame of the
// application's own page.
#pragma once

#include <string_view>

namespace qv::app::shell {

// The script world that alone can reach the native message handler; the
// page's own scripts (and any frame) cannot post to it directly.
inline constexpr const char* kBridgeWorld = "qv-bridge";
// The name of the native message handler.
inline constexpr const char* kMessageHandler = "qv";

// Runs in the bridge world: relays the page's requests to the native handler
// and the replies back, as DOM events carrying JSON text.
extern const std::string_view kBridgeScript;
// Runs in the page's world: window.__QV__ with invoke, listen and unlisten.
extern const std::string_view kApiScript;
// The native-dialog component's script: alert and confirm as native dialogs.
extern const std::string_view kDialogScript;
// The opener component's script: links that would open a new window open
// with the system handler.
extern const std::string_view kOpenerScript;
// Map-debug mode only: tells the page to record and log each tile answer.
extern const std::string_view kMapDebugScript;

}  // namespace qv::app::shell

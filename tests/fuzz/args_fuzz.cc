// Fuzz target: command arguments as the page's channel delivers them (JSON
// text), through the real dispatcher and the argument decoders. The first
// byte picks a command; no project is ever opened, so nothing touches the
// disk beyond a scratch data folder.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/layer_data.h"
#include "app/commands/layers.h"
#include "app/commands/mod.h"
#include "app/services/activity.h"
#include "app/spine/json.h"
#include "app/spine/json_read.h"
#include "app/spine/state.h"
#include "app/tests/test_support.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace qv::app;
using namespace qv::app::commands;

struct Harness {
  Harness() {
    // The activity log writes a line per action to standard output.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    static char data_dir[] = "/tmp/qv-fuzz-args-XXXXXX";
    if (::mkdtemp(data_dir) == nullptr) std::abort();
    std::atexit([] { ::rmdir(data_dir); });  // stays empty: no command writes there
    app.managed().manage(std::make_shared<AppState>(data_dir));
    app.managed().manage(std::make_shared<ActivityLog>());
    register_core_commands(dispatcher);
    register_layer_commands(dispatcher);
    register_layer_data_commands(dispatcher);
  }
  testing::RecordingApp app;
  Dispatcher dispatcher{2};
};

constexpr std::array kCommands = {
    "record_activity",
    "progress_cancel",
    "layer_list",
    "layer_create",
    "layer_rename",
    "layer_set_visibility",
    "layer_set_sensor_style",
    "layer_set_boundary_style",
    "layer_set_arrow_color",
    "layer_set_sensor_type",
    "layer_delete_files",
    "layer_move_files",
    "layer_bbox",
    "layer_value_quantiles",
    "layer_delete",
    "sensor_ts_range",
    "no_such_command",
};

// Every decoder on the value: none may fail other than by its answer.
void decode_all(const nlohmann::json& v) {
  (void)ArgKind<int64_t>::decode(v);
  (void)ArgKind<uint32_t>::decode(v);
  (void)ArgKind<uint16_t>::decode(v);
  (void)ArgKind<uint8_t>::decode(v);
  (void)ArgKind<double>::decode(v);
  (void)ArgKind<float>::decode(v);
  (void)ArgKind<bool>::decode(v);
  (void)ArgKind<std::string>::decode(v);
  (void)ArgKind<std::vector<uint32_t>>::decode(v);
  (void)ArgKind<std::optional<std::vector<double>>>::decode(v);
  (void)describe_json(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();  // kept to the end: its threads outlive inputs
  if (size == 0) return 0;
  const std::string name = kCommands[data[0] % kCommands.size()];
  const std::string_view args = qv::fuzz::as_text(data + 1, size - 1);

  if (auto parsed = parse_json_bounded(args)) {
    (void)dump_json(*parsed);  // bounded depth: writing it back is safe
    decode_all(*parsed);
    if (parsed->is_object()) {
      for (const auto& [key, value] : parsed->items()) decode_all(value);
    }
  }

  testing::Answer answer;
  h->dispatcher.invoke_json(h->app, name, args, answer.reply());
  (void)answer.wait();
  qv::fuzz::require(answer.answered());  // every request is answered
  h->app.join();
  return 0;
}

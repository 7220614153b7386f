// Usage-event sender: device id, body assembly and the counted, logged send.
#include "app/services/analytics.h"

#include <openssl/rand.h>

#include <random>

#include "app/services/activity.h"
#include "app/services/http_client.h"
#include "app/spine/channel.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "app/userfiles/prefs.h"
#include "formats/utf8.h"

#ifndef QV_ANALYTICS_ENDPOINT
#define QV_ANALYTICS_ENDPOINT ""
#endif
#ifndef QV_ANALYTICS_KEY
#define QV_ANALYTICS_KEY ""
#endif

namespace qv::app {

namespace {

constexpr std::string_view kTarget = "analytics";
constexpr uint64_t kLoggedFailures = 10;

std::string new_device_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system generator is unusable: a process-unique id is better than
    // none; it is not persisted differently.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

AnalyticsSettings AnalyticsSettings::from_build() {
  AnalyticsSettings s;
  s.endpoint = QV_ANALYTICS_ENDPOINT;
  s.api_key = QV_ANALYTICS_KEY;
  return s;
}

Analytics::Analytics(const std::filesystem::path& data_dir, std::string version,
                     AnalyticsSettings settings, Spawner spawn)
    : version_(std::move(version)), sender_(std::make_shared<Sender>()), spawn_(std::move(spawn)) {
  sender_->settings = std::move(settings);
  const std::filesystem::path file = data_dir / kDeviceIdFile;
  if (auto text = userfile::read_text(file); text && *text) {
    device_id_ = std::string(formats::trim_ascii_white_space(**text));
  }
  if (device_id_.empty()) {
    device_id_ = new_device_id();
    if (auto written = userfile::write_text(file, device_id_); !written) {
      log_warn(kTarget, "device id not persisted: {}", written.error().io_error().text());
    }
  }
}

std::string Analytics::build_payload(std::string_view name, const nlohmann::json& props) const {
  nlohmann::json properties = nlohmann::json::object();
  properties["channel"] = std::string(formats::trim_ascii_white_space(channel::build_channel()));
  properties["os"] = "linux";
  properties["version"] = version_;
  if (props.is_object()) {
    for (const auto& [key, value] : props.items()) properties[key] = value;
  }
  nlohmann::json event = nlohmann::json::object();
  event["device_id"] = device_id_;
  event["event_properties"] = std::move(properties);
  event["event_type"] = std::string(name);
  event["time"] = unix_ms(std::chrono::system_clock::now());
  nlohmann::json body = nlohmann::json::object();
  body["api_key"] = sender_->settings.api_key;
  body["events"] = nlohmann::json::array({std::move(event)});
  return dump_json(body);
}

void Analytics::track(std::string_view name, const nlohmann::json& props) const {
  log_info(kTarget, "{} {}", name, dump_json(props));
  std::string body = build_payload(name, props);
  if (!spawn_) return;
  spawn_([sender = sender_, body = std::move(body)] { sender->send(body); });
}

void Analytics::track_blocking(std::string_view name) const {
  log_info(kTarget, "{}", name);
  sender_->send(build_payload(name, nullptr));
}

void Analytics::Sender::send(const std::string& body) {
  // A build without an endpoint has nowhere to send to; that is not a
  // failure of the service.
  if (settings.endpoint.empty()) return;
  http::Client client(http::ClientOptions{settings.timeout, 1u << 20});
  http::Request request;
  request.method = "POST";
  request.url = settings.endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  std::string failure;
  if (auto response = client.send(request); !response) {
    failure = response.error();
  } else if (response->status >= 400) {
    failure = fmt::format("HTTP status {}", response->status);
  } else {
    return;
  }
  const uint64_t before = failures.fetch_add(1);
  if (before < kLoggedFailures) {
    log_warn(kTarget, "send failed: {}", failure);
    if (before == kLoggedFailures - 1) log_warn(kTarget, "further send failures suppressed");
  }
}

}  // namespace qv::app

// Usage analytics: one event per HTTPS POST to an Amplitude HTTP API v2
// endpoint, sent in the background so that no caller waits (except the
// closing event at exit, bounded by the 3-second time-out). The device id is
// a random 128-bit number kept in "analytics_device_id" in the application
// data folder. Failures never reach a caller: they are counted and logged,
// and after ten the log falls silent.
//
// The endpoint and the project key are build settings; a build without an
// endpoint logs its events and sends nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::app {

struct AnalyticsSettings {
  std::string endpoint;  // absolute URL ending in "/2/httpapi"; empty: send nothing
  std::string api_key;   // the service's project key
  std::chrono::milliseconds timeout{3000};

  // The values compiled into this build (QV_ANALYTICS_ENDPOINT,
  // QV_ANALYTICS_KEY).
  static AnalyticsSettings from_build();
};

// Created once by the setup step and read-only afterwards; any thread.
class Analytics {
 public:
  // Runs one send task off the caller's thread.
  using Spawner = std::function<void(std::function<void()>)>;

  // Reads or creates the device id in data_dir (never fails: an unwritable
  // folder costs one Warn line and a fresh id for this run).
  Analytics(const std::filesystem::path& data_dir, std::string version, AnalyticsSettings settings,
            Spawner spawn);

  const std::string& device_id() const { return device_id_; }
  const std::string& version() const { return version_; }

  // Logs "<name> <props as compact JSON>" on "analytics", builds the body and
  // hands its sending to the spawner. Returns at once; never fails.
  void track(std::string_view name, const nlohmann::json& props = nullptr) const;
  // Logs the name and sends the event without properties on this thread,
  // returning when the send has ended (at most the time-out).
  void track_blocking(std::string_view name) const;
  // True for the first caller only: the closing event goes out once however
  // many ways out the program takes.
  bool claim_close() { return !close_claimed_.exchange(true); }

  // The request body: {"api_key","events":[{"device_id","event_properties",
  // "event_type","time"}]}, compact, keys in ascending order. The
  // properties are channel, os and version, then the caller's members when
  // props is an object (a caller's member replaces a built-in one).
  std::string build_payload(std::string_view name, const nlohmann::json& props) const;

  // Failed sends so far (tests).
  uint64_t failures() const { return sender_->failures.load(); }

 private:
  struct Sender {
    AnalyticsSettings settings;
    std::atomic<uint64_t> failures{0};
    void send(const std::string& body);
  };

  std::string device_id_;
  std::string version_;
  std::shared_ptr<Sender> sender_;
  Spawner spawn_;
  std::atomic<bool> close_claimed_{false};
};

// The device id file's name in the application data folder.
inline constexpr std::string_view kDeviceIdFile = "analytics_device_id";

}  // namespace qv::app

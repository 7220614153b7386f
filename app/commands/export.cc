// Layer export to CSV and KML: the per-kind writers over a buffered
// temporary file that replaces the destination only when complete.
#include "app/commands/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pugixml.hpp>

#include "app/commands/layers.h"
#include "app/json.h"
#include "core/numfmt.h"
#include "formats/csv_write.h"
#include "formats/kml_write.h"
#include "formats/wkb.h"
#include "storage/store.h"

namespace qv::app::commands {

namespace {

namespace csv = formats::csv_write;
using formats::FormatError;
using FormatStatus = Result<void, FormatError>;

// The formats each kind exports to, in the order error texts list them.
std::vector<std::string_view> supported_formats(LayerKind k) {
  switch (k) {
    case LayerKind::Sensor:
    case LayerKind::Wind:
      return {"csv"};
    case LayerKind::Boundaries:
      return {"kml"};
    case LayerKind::Plumes:
    case LayerKind::Leaks:
      return {"csv", "kml"};
  }
  return {};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---------------------------------------------------------------------------
// The output file.

// A file written under a temporary name in the destination's folder and
// renamed onto the destination by commit(); destroyed without a commit it
// removes the temporary file. Output is buffered and written in blocks.
class ExportFile {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  static Result<ExportFile, IoError> create(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
      return Err(IoError::other("file name contained an unexpected NUL byte"));
    }
    const std::filesystem::path dest(path);
    std::error_code ec;
    // A folder at the path would only be found by the final rename.
    if (std::filesystem::is_directory(dest, ec)) return Err(IoError::from_errno(EISDIR));
    static std::atomic<uint64_t> counter{0};
    std::filesystem::path tmp = dest;
    tmp.replace_filename(
        fmt::format(".{}.{}-{}.tmp", dest.filename().string(), ::getpid(), counter.fetch_add(1)));
    // 0666 before the umask, as the destination itself would be created.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Err(IoError::from_errno(errno));
    return ExportFile(fd, std::move(tmp), dest);
  }

  ExportFile(ExportFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        tmp_(std::move(o.tmp_)),
        dest_(std::move(o.dest_)),
        buf_(std::move(o.buf_)),
        committed_(std::exchange(o.committed_, true)) {}
  ExportFile& operator=(ExportFile&&) = delete;
  ~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tmp_.c_str());
  }

  // The buffer to append to; call maybe_flush() after each record.
  std::string& buf() { return buf_; }
  FormatStatus maybe_flush() { return buf_.size() >= kBlock ? flush() : FormatStatus{}; }

  FormatStatus flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(FormatError::io(IoError::from_errno(errno)));
      }
      done += static_cast<size_t>(n);
    }
    buf_.clear();
    return {};
  }

  // Writes what is buffered, makes it durable and puts the file in place.
  AppStatus commit() {
    QV_TRY(flush());
    if (::fsync(fd_) != 0) return Err(AppError(FormatError::io(IoError::from_errno(errno))));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Err(AppError(FormatError::io(IoError::from_errno(errno))));
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0)
      return Err(AppError(IoError::from_errno(errno)));
    committed_ = true;
    return {};
  }

 private:
  ExportFile(int fd, std::filesystem::path tmp, std::filesystem::path dest)
      : fd_(fd), tmp_(std::move(tmp)), dest_(std::move(dest)) {
    buf_.reserve(kBlock + 4096);
  }

  int fd_;
  std::filesystem::path tmp_;
  std::filesystem::path dest_;
  std::string buf_;
  bool committed_ = false;
};

// ---------------------------------------------------------------------------
// CSV.

void append_required(std::string& out, double v) {
  append_display_float(out, v);
}

void append_optional(std::string& out, std::optional<double> v) {
  if (v) append_display_float(out, *v);
}

// csv::ts of row times, with the date part kept per day: a survey's rows
// share a handful of days, and formatting the date dominated the export.
class TsCells {
 public:
  void append(std::string& out, std::optional<int64_t> ms) {
    if (!ms) return;
    // The same floor division as csv::ts.
    int64_t days = *ms / kMsPerDay;
    if (*ms % kMsPerDay < 0) --days;
    if (!have_ || days != day_) {
      // Days this far back lie outside the calendar's range (and their
      // first millisecond outside int64).
      const bool representable = days > std::numeric_limits<int64_t>::min() / kMsPerDay;
      const std::string whole =
          representable ? csv::ts(days * kMsPerDay) : std::string();  // "…T00:00:00.000Z" or ""
      prefix_ = whole.empty() ? whole : whole.substr(0, whole.size() - 13);
      day_ = days;
      have_ = true;
    }
    if (prefix_.empty()) return;  // outside the calendar's range
    const int64_t in_day = *ms - days * kMsPerDay;
    const int64_t secs = in_day / 1000;
    char t[13] = {};
    two(t, secs / 3600);
    t[2] = ':';
    two(t + 3, secs / 60 % 60);
    t[5] = ':';
    two(t + 6, secs % 60);
    t[8] = '.';
    const int64_t milli = in_day % 1000;
    t[9] = static_cast<char>('0' + milli / 100);
    t[10] = static_cast<char>('0' + milli / 10 % 10);
    t[11] = static_cast<char>('0' + milli % 10);
    t[12] = 'Z';
    out += prefix_;
    out.append(t, 13);
  }

 private:
  static constexpr int64_t kMsPerDay = 86'400'000;
  static void two(char* at, int64_t v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  }
  bool have_ = false;
  int64_t day_ = 0;
  std::string prefix_;
};

void append_sensor_record(std::string& out, TsCells& ts, const SensorPoint& p, bool with_extras) {
  append_required(out, p.lat);
  out.push_back(',');
  append_required(out, p.lon);
  out.push_back(',');
  ts.append(out, p.ts_ms);
  for (const auto& v :
       {p.altitude, p.alt_ttf, p.pitch, p.roll, p.heading, p.ground_speed, p.value}) {
    out.push_back(',');
    append_optional(out, v);
  }
  if (with_extras) {
    out.push_back(',');
    if (p.extras_json) append_csv_field(out, *p.extras_json);
  }
  out.push_back('\n');
}

void append_leak_record(std::string& out, const SensorPoint& p) {
  append_required(out, p.lat);
  out.push_back(',');
  append_required(out, p.lon);
  out.push_back(',');
  append_optional(out, p.value);
  out.push_back('\n');
}

// Streams the point layer in idx order, batch by batch, through emit.
template <class Emit>
AppResult<uint64_t> stream_points(storage::SqliteStore& store, LayerId id, ExportFile& file,
                                  Emit emit) {
  uint64_t rows = 0;
  std::optional<uint32_t> after;
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto batch,
                        store.sensor_repo().fetch_indexed_batch(id, after, kExportBatchRows));
    for (const auto& [idx, p] : batch) {
      emit(file.buf(), idx, p);
      QV_TRY(file.maybe_flush());
    }
    rows += batch.size();
    if (batch.size() < kExportBatchRows) return rows;
    after = batch.back().first;
  }
}

AppResult<uint64_t> write_sensor_csv(storage::SqliteStore& store, LayerId id, ExportFile& file) {
  QV_ASSIGN_OR_RETURN(const bool with_extras, store.sensor_repo().any_nonempty_extras(id));
  file.buf() += "lat,lon,timestamp,altitude,alt_ttf,pitch,roll,heading,ground_speed,value";
  file.buf() += with_extras ? ",extras_json\n" : "\n";
  TsCells ts;
  return stream_points(store, id, file,
                       [with_extras, &ts](std::string& out, uint32_t, const SensorPoint& p) {
                         append_sensor_record(out, ts, p, with_extras);
                       });
}

AppResult<uint64_t> write_leaks_csv(storage::SqliteStore& store, LayerId id, ExportFile& file) {
  file.buf() += "lat,lon,value\n";
  return stream_points(store, id, file, [](std::string& out, uint32_t, const SensorPoint& p) {
    append_leak_record(out, p);
  });
}

AppResult<uint64_t> write_wind_csv(storage::SqliteStore& store, LayerId id, ExportFile& file) {
  QV_ASSIGN_OR_RETURN(auto samples, store.wind_repo().fetch_all(id));
  std::string& out = file.buf();
  out += "lat,lon,timestamp,speed_ms,direction_deg,height_m\n";
  TsCells ts;
  for (const WindSample& s : samples) {
    append_required(out, s.lat);
    out.push_back(',');
    append_required(out, s.lon);
    out.push_back(',');
    ts.append(out, s.ts_ms);
    out.push_back(',');
    append_required(out, s.speed_ms);
    out.push_back(',');
    append_required(out, s.direction_deg);
    out.push_back(',');
    append_optional(out, s.height_m);
    out.push_back('\n');
    QV_TRY(file.maybe_flush());
  }
  return samples.size();
}

AppResult<uint64_t> write_plumes_csv(const std::vector<PlumeFeature>& shapes, ExportFile& file) {
  std::string& out = file.buf();
  out +=
      "name,flow_rate_kg_per_hour,flow_rate_mean_kg_per_hour,flow_rate_min_kg_per_hour,"
      "flow_rate_max_kg_per_hour,flow_rate_spread_pct,min_lat,max_lat,min_lon,max_lon\n";
  for (const PlumeFeature& f : shapes) {
    if (f.name) append_csv_field(out, *f.name);
    for (const auto& v :
         {f.flow_rate_kg_per_hour, f.flow_rate_mean_kg_per_hour, f.flow_rate_min_kg_per_hour,
          f.flow_rate_max_kg_per_hour, f.flow_rate_spread_pct}) {
      out.push_back(',');
      append_optional(out, v);
    }
    for (const double v : {f.min_lat, f.max_lat, f.min_lon, f.max_lon}) {
      out.push_back(',');
      append_required(out, v);
    }
    out.push_back('\n');
    QV_TRY(file.maybe_flush());
  }
  return shapes.size();
}

// ---------------------------------------------------------------------------
// KML.

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

struct BufferWriter final : pugi::xml_writer {
  explicit BufferWriter(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_.append(static_cast<const char*>(data), size);
  }
  std::string& out_;
};

// The document: kml root with the KML 2.2 namespace, one Document.
struct KmlDoc {
  pugi::xml_document doc;
  pugi::xml_node document;
  KmlDoc() {
    pugi::xml_node kml = doc.append_child("kml");
    kml.append_attribute("xmlns").set_value("http://www.opengis.net/kml/2.2");
    document = kml.append_child("Document");
  }
  pugi::xml_node placemark(const std::optional<std::string>& name,
                           const std::optional<std::string>& description) {
    pugi::xml_node pm = document.append_child("Placemark");
    if (name) pm.append_child("name").text().set(name->c_str());
    if (description) pm.append_child("description").text().set(description->c_str());
    return pm;
  }
  // Declaration, then the document without indentation or line breaks.
  FormatStatus write(ExportFile& file) {
    file.buf() += kXmlDeclaration;
    BufferWriter w(file.buf());
    doc.save(w, "",
             pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags);
    return file.flush();
  }
};

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return display_float(v);
  return fmt::format("{:.{}f}", v, decimals);
}

template <class Feature>
AppResult<uint64_t> write_polygon_placemarks(const std::vector<Feature>& shapes, ExportFile& file,
                                             bool plume_descriptions) {
  KmlDoc kml;
  for (const Feature& f : shapes) {
    QV_ASSIGN_OR_RETURN(auto polygons, formats::wkb_to_polygons(f.geom_wkb));
    std::optional<std::string> description;
    if constexpr (std::is_same_v<Feature, PlumeFeature>) {
      if (plume_descriptions) description = plume_description(f);
    }
    pugi::xml_node pm = kml.placemark(f.name, description);
    formats::append_geometry(pm, formats::polygons_geom(polygons), '\n');
  }
  QV_TRY(kml.write(file));
  return shapes.size();
}

AppResult<uint64_t> write_point_placemarks(storage::SqliteStore& store, LayerId id,
                                           ExportFile& file) {
  QV_ASSIGN_OR_RETURN(auto rows, store.sensor_repo().fetch_all_indexed(id));
  KmlDoc kml;
  std::string coords;
  for (const auto& [idx, p] : rows) {
    std::optional<std::string> description;
    if (p.value) description = "value: " + display_float(*p.value);
    pugi::xml_node pm = kml.placemark(fmt::format("Leak {}", idx + uint64_t{1}), description);
    coords.clear();
    append_display_float(coords, p.lon);
    coords.push_back(',');
    append_display_float(coords, p.lat);
    pm.append_child("Point").append_child("coordinates").text().set(coords.c_str());
  }
  QV_TRY(kml.write(file));
  return rows.size();
}

}  // namespace

void ExportReply::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("rowsWritten", rows_written);
  o.close();
}

void append_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string plume_description(const PlumeFeature& f) {
  if (!f.flow_rate_kg_per_hour) return "Flow rate: not computed";
  auto kg = [](std::optional<double> v) {
    return v ? fixed(*v, 2) + " kg/hr" : std::string("n/a");
  };
  const std::string spread =
      f.flow_rate_spread_pct ? fixed(*f.flow_rate_spread_pct, 0) + "%" : std::string("n/a");
  return fmt::format("Flow rate (median): {} kg/hr\nmean {}, min {}, max {}, spread {}",
                     fixed(*f.flow_rate_kg_per_hour, 2), kg(f.flow_rate_mean_kg_per_hour),
                     kg(f.flow_rate_min_kg_per_hour), kg(f.flow_rate_max_kg_per_hour), spread);
}

AppResult<uint64_t> layer_export_blocking(AppState& state, LayerId id, std::string_view format,
                                          const std::string& output_path) {
  const std::string fmt_name = ascii_lower(format);
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  storage::SqliteStore& store = project->store();
  QV_ASSIGN_OR_RETURN(const Layer layer, store.get_layer(id));
  const auto supported = supported_formats(layer.kind);
  bool known = false;
  for (const auto f : supported) known = known || f == fmt_name;
  if (!known) {
    return Err(AppError::internal(fmt::format("{} layers cannot be exported to {} (supported: {})",
                                              layer_kind_debug(layer.kind), fmt_name,
                                              fmt::join(supported, ", "))));
  }
  QV_ASSIGN_OR_RETURN(ExportFile file, ExportFile::create(output_path));
  const bool kml = fmt_name == "kml";
  uint64_t rows = 0;
  switch (layer.kind) {
    case LayerKind::Sensor: {
      QV_ASSIGN_OR_RETURN(rows, write_sensor_csv(store, id, file));
      break;
    }
    case LayerKind::Wind: {
      QV_ASSIGN_OR_RETURN(rows, write_wind_csv(store, id, file));
      break;
    }
    case LayerKind::Boundaries: {
      QV_ASSIGN_OR_RETURN(auto shapes, store.boundary_repo().fetch_all(id));
      QV_ASSIGN_OR_RETURN(rows, write_polygon_placemarks(shapes, file, false));
      break;
    }
    case LayerKind::Plumes: {
      QV_ASSIGN_OR_RETURN(auto shapes, store.plume_repo().fetch_all(id));
      if (kml) {
        QV_ASSIGN_OR_RETURN(rows, write_polygon_placemarks(shapes, file, true));
      } else {
        QV_ASSIGN_OR_RETURN(rows, write_plumes_csv(shapes, file));
      }
      break;
    }
    case LayerKind::Leaks: {
      if (kml) {
        QV_ASSIGN_OR_RETURN(rows, write_point_placemarks(store, id, file));
      } else {
        QV_ASSIGN_OR_RETURN(rows, write_leaks_csv(store, id, file));
      }
      break;
    }
  }
  QV_TRY(file.commit());
  return rows;
}

// ---------------------------------------------------------------------------

void register_export_commands(Dispatcher& d) {
  d.add_async("layer_export", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    QV_ASSIGN_OR_RETURN(auto format, c.arg<std::string>("format"));
    QV_ASSIGN_OR_RETURN(auto path, c.arg<std::string>("outputPath"));
    return AsyncStep::blocking(
        [state, id, format = std::move(format), path = std::move(path)]() -> Outcome {
          auto rows = layer_export_blocking(*state, LayerId(id), format, path);
          if (!rows) return Err(Failure(rows.error()));
          return reply(ExportReply{*rows});
        });
  });
}

}  // namespace qv::app::commands

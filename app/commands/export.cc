// Layer export to CSV and KML: the per-kind writers over a buffered
// temporary file that replaces the destination only when complete.
#include "app/commands/export.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pugixml.hpp>

#include "app/commands/layers.h"
#include "app/spine/json.h"
#include "app/spine/output_file.h"
#include "core/numfmt.h"
#include "core/swar.h"
#include "formats/csv_write.h"
#include "formats/kml_write.h"
#include "formats/wkb.h"
#include "storage/extras_codec.h"
#include "storage/snapshot.h"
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

// The destination written through an OutputFile (a temporary file renamed
// into place when complete), its output buffered and written in blocks.
class ExportFile {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  static Result<ExportFile, IoError> create(const std::string& path) {
    QV_ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(path));
    return ExportFile(std::move(out));
  }

  // The buffer to append to; call maybe_flush() after each record.
  std::string& buf() { return buf_; }
  FormatStatus maybe_flush() { return buf_.size() >= kBlock ? flush() : FormatStatus{}; }

  FormatStatus flush() {
    QV_TRY(write(buf_));
    buf_.clear();
    return {};
  }

  // Writes text past what is buffered, which must have been flushed.
  FormatStatus write(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(out_.fd(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(FormatError::io(IoError::from_errno(errno)));
      }
      done += static_cast<size_t>(n);
    }
    written_ += static_cast<off_t>(text.size());
    write_behind();
    return {};
  }

  // Writes what is buffered, makes it durable and puts the file in place.
  AppStatus commit() {
    QV_TRY(flush());
    if (auto st = out_.sync_and_close(); !st) {
      return Err(AppError(FormatError::io(std::move(st).error())));
    }
    if (auto st = out_.put_in_place(); !st) return Err(AppError(std::move(st).error()));
    return {};
  }

 private:
  explicit ExportFile(OutputFile out) : out_(std::move(out)) { buf_.reserve(kBlock + 4096); }

  // A layer's CSV file runs to a gigabyte, which the final sync would then
  // write out alone, after all the formatting: every kWriteBehind bytes the
  // disk writes of the last ones are started, once those started before
  // are done. The sync finds little left, and the unwritten pages stay
  // few. Both calls are advice only; the sync reports any failure.
  static constexpr off_t kWriteBehind = 8 * 1024 * 1024;
  void write_behind() {
    if (written_ - started_ < kWriteBehind) return;
    const int fd = out_.fd();
    if (started_ > waited_) {
      (void)::sync_file_range(
          fd, waited_, started_ - waited_,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      waited_ = started_;
    }
    (void)::sync_file_range(fd, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }

  OutputFile out_;
  std::string buf_;
  off_t written_ = 0;  // bytes written to the file
  off_t started_ = 0;  // bytes whose disk writes were started
  off_t waited_ = 0;   // bytes whose disk writes were waited for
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

// The records of the point layers' CSV files.
enum class PointCsv { Sensor, SensorWithExtras, Leaks };

void append_point_record(std::string& out, TsCells& ts, const SensorPoint& p, PointCsv kind) {
  append_required(out, p.lat);
  out.push_back(',');
  append_required(out, p.lon);
  out.push_back(',');
  if (kind == PointCsv::Leaks) {
    append_optional(out, p.value);
    out.push_back('\n');
    return;
  }
  ts.append(out, p.ts_ms);
  for (const auto& v :
       {p.altitude, p.alt_ttf, p.pitch, p.roll, p.heading, p.ground_speed, p.value}) {
    out.push_back(',');
    append_optional(out, v);
  }
  if (kind == PointCsv::SensorWithExtras) {
    out.push_back(',');
    if (p.extras_json) append_csv_field(out, *p.extras_json);
  }
  out.push_back('\n');
}

// The point layers' CSV export, a layer of millions of rows with their
// extras: this thread steps the snapshot, batch by batch, and copies each
// batch with its extras still compressed; worker threads decode the extras
// (the bulk of the work, a zstd frame per row) and format whole batches;
// one writer thread writes the batches' texts to the file in batch order.
// Batches take their slots in turn and a slot is read into again only
// once written, so memory stays at a few batches whatever the layer.
//
// Each batch carries its first error in row order: a decoding error of
// one of its rows, else the error its read ended with. The writer meets
// the batches in order, so the first error it meets is the one reading
// the rows one after another meets first; it stops everything there, as
// a failed write does. The threads are always joined before run returns.
class PointCsvPipeline {
 public:
  PointCsvPipeline(storage::Connection& conn, LayerId id, ExportFile& file, PointCsv kind)
      : conn_(conn),
        id_(id),
        file_(file),
        kind_(kind),
        workers_(workers()),
        slots_(workers_ + kSpareSlots) {}

  AppResult<uint64_t> run() {
    QV_TRY(file_.flush());  // the header
    {
      Threads threads(*this);
      guarded([&] {
        threads.start();
        read_batches();
      });
    }
    if (thrown_) std::rethrow_exception(thrown_);
    if (error_) return Err(std::move(*error_));
    return rows_;
  }

 private:
  // Batches in flight besides one per worker: the one being read, the one
  // being written, and room for workers that finish out of order.
  static constexpr size_t kSpareSlots = 4;

  // The cores this thread may run on less the reading and the writing
  // thread; more than six outrun what one thread reads.
  static size_t workers() {
    size_t cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
    return std::clamp<size_t>(cores > 2 ? cores - 2 : 1, 1, 6);
  }

  struct Batch {
    storage::RawPointBatch raw;
    std::optional<AppError> read_error;
    std::string text;
    std::optional<AppError> error;  // the first in row order, once formatted
    bool formatted = false;
  };

  // Joins every thread it started when it goes; they finish what was read
  // unless stopped.
  class Threads {
   public:
    explicit Threads(PointCsvPipeline& p) : p_(p) {}
    void start() {
      threads_.emplace_back([this] { p_.guarded([this] { p_.write_batches(); }); });
      for (size_t i = 0; i < p_.workers_; ++i) {
        threads_.emplace_back([this] { p_.guarded([this] { p_.format_batches(); }); });
      }
    }
    ~Threads() {
      p_.end_reading();
      for (std::thread& t : threads_) t.join();
    }

   private:
    PointCsvPipeline& p_;
    std::vector<std::thread> threads_;
  };

  Batch& slot(uint64_t seq) { return slots_[seq % slots_.size()]; }

  // What a thread throws (memory exhaustion) stops the export and is
  // thrown again on the calling thread, as the serial export would have.
  template <class F>
  void guarded(F f) {
    try {
      f();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!thrown_) thrown_ = std::current_exception();
      stop_locked();
    }
  }

  void stop_locked() {
    stop_ = true;
    to_write_.notify_all();
    to_format_.notify_all();
    slot_free_.notify_all();
  }

  void end_reading() {
    std::lock_guard lock(mu_);
    reading_done_ = true;
    to_format_.notify_all();
    to_write_.notify_all();
  }

  void read_batches() {
    // The stored 64-bit idx: a cursor cut to 32 bits would read a damaged
    // layer's rows numbered past them over and over, without end.
    std::optional<int64_t> after;
    for (uint64_t seq = 0;; ++seq) {
      {
        std::unique_lock lock(mu_);
        slot_free_.wait(lock, [&] { return stop_ || seq < written_ + slots_.size(); });
        if (stop_) return;
      }
      Batch& b = slot(seq);
      b.read_error.reset();
      auto st = storage::read_indexed_batch_raw(conn_, id_, after, kExportBatchRows, b.raw);
      if (!st) b.read_error = AppError(std::move(st).error());
      const bool last = b.read_error || b.raw.rows.size() < kExportBatchRows;
      if (!b.raw.rows.empty()) after = b.raw.rows.back().first;
      {
        std::lock_guard lock(mu_);
        read_ = seq + 1;
        reading_done_ = last;
      }
      if (last) {
        to_format_.notify_all();
        to_write_.notify_all();
        return;
      }
      to_format_.notify_one();
    }
  }

  void format_batches() {
    storage::ExtrasDecompressor extras;
    TsCells ts;
    for (;;) {
      uint64_t seq = 0;
      {
        std::unique_lock lock(mu_);
        to_format_.wait(lock, [&] { return stop_ || claimed_ < read_ || reading_done_; });
        if (stop_ || claimed_ == read_) return;
        seq = claimed_++;
      }
      Batch& b = slot(seq);
      format(b, extras, ts);
      {
        std::lock_guard lock(mu_);
        b.formatted = true;
      }
      to_write_.notify_one();
    }
  }

  void format(Batch& b, storage::ExtrasDecompressor& extras, TsCells& ts) {
    b.text.clear();
    b.error.reset();
    storage::RawPointBatch& raw = b.raw;
    // Every stored extras is decoded, printed or not: a damaged one fails
    // the export as it fails the reads of the layer's rows.
    for (size_t i = 0; i < raw.extras.size() && !b.error; ++i) {
      auto text = raw.decode_extras(i, extras);
      if (!text) {
        b.error = AppError(std::move(text).error());
      } else if (i < raw.rows.size()) {
        SensorPoint& p = raw.rows[i].second;
        p.extras_json = std::move(*text);
        append_point_record(b.text, ts, p, kind_);
        p.extras_json.reset();
      }
    }
    if (!b.error) b.error = b.read_error;
  }

  void write_batches() {
    for (uint64_t seq = 0;; ++seq) {
      {
        std::unique_lock lock(mu_);
        to_write_.wait(lock, [&] {
          return stop_ || (seq < read_ && slot(seq).formatted) || (reading_done_ && seq == read_);
        });
        if (stop_ || seq == read_) return;
      }
      Batch& b = slot(seq);
      std::optional<AppError> error = b.error;
      if (!error) {
        if (auto st = file_.write(b.text); !st) error = AppError(std::move(st).error());
      }
      std::lock_guard lock(mu_);
      if (error) {
        error_ = std::move(error);
        stop_locked();
        return;
      }
      rows_ += b.raw.rows.size();
      b.formatted = false;
      written_ = seq + 1;
      slot_free_.notify_one();
    }
  }

  storage::Connection& conn_;
  const LayerId id_;
  ExportFile& file_;
  const PointCsv kind_;
  const size_t workers_;
  std::vector<Batch> slots_;

  std::mutex mu_;
  // Under mu_. The workers wait for batches to format, the writer for the
  // next batch formatted, the reader for a slot written out.
  std::condition_variable to_format_;
  std::condition_variable to_write_;
  std::condition_variable slot_free_;
  uint64_t read_ = 0;     // batches read
  uint64_t claimed_ = 0;  // batches taken by a worker
  uint64_t written_ = 0;  // batches written
  bool reading_done_ = false;
  bool stop_ = false;
  std::optional<AppError> error_;
  std::exception_ptr thrown_;
  uint64_t rows_ = 0;
};

AppResult<uint64_t> write_sensor_csv(storage::Connection& conn, LayerId id, ExportFile& file) {
  QV_ASSIGN_OR_RETURN(const bool with_extras, storage::read_any_nonempty_extras(conn, id));
  file.buf() += "lat,lon,timestamp,altitude,alt_ttf,pitch,roll,heading,ground_speed,value";
  file.buf() += with_extras ? ",extras_json\n" : "\n";
  return PointCsvPipeline(conn, id, file,
                          with_extras ? PointCsv::SensorWithExtras : PointCsv::Sensor)
      .run();
}

AppResult<uint64_t> write_leaks_csv(storage::Connection& conn, LayerId id, ExportFile& file) {
  file.buf() += "lat,lon,value\n";
  return PointCsvPipeline(conn, id, file, PointCsv::Leaks).run();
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
  // One pass over eight bytes a step, written as a quoted field: an extras
  // cell is hundreds of bytes of JSON with a quote every few bytes, where a
  // branch per byte mispredicts, and it nearly always needs the quotes.
  // Each word is stored whole, then once per quote in it the rest of the
  // word from that quote on, one place further, which doubles the quote;
  // those stores reach up to 7 bytes past the word's own output. Text that
  // needs no quotes is moved back over the opening quote at the end.
  const char* const p = text.data();
  const size_t n = text.size();
  const size_t at = out.size();
  out.resize(at + 2 * n + 2 + 8);
  char* const start = out.data() + at;
  char* w = start + 1;
  uint64_t special = 0;
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    const uint64_t x = swar::load(p + i);
    std::memcpy(w, &x, 8);
    const uint64_t quotes = swar::bytes_equal(x, '"');
    special |= quotes | swar::any_byte_equal(x, ',') | swar::any_byte_equal(x, '\r') |
               swar::any_byte_equal(x, '\n');
    for (uint64_t q = quotes; q != 0; q &= q - 1) {
      const int b = std::countr_zero(q) >> 3;  // the quote's byte
      const uint64_t rest = x >> (8 * b);
      std::memcpy(w + b + 1, &rest, 8);
      ++w;
    }
    w += 8;
  }
  for (; i < n; ++i) {
    const char c = p[i];
    special |= c == '"' || c == ',' || c == '\r' || c == '\n';
    *w++ = c;
    if (c == '"') *w++ = '"';
  }
  if (special == 0) {
    std::memmove(start, start + 1, n);
    out.resize(at + n);
    return;
  }
  *start = '"';
  *w++ = '"';
  out.resize(static_cast<size_t>(w - out.data()));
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
  std::optional<ProjectGuard> guard;
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard g, state.lock());
    guard.emplace(std::move(g));
  }
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard->project());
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
  // The point rows of a survey take seconds to write out: they are read
  // on a snapshot of the project taken now, with the guard released, so the
  // file holds the layer as it was when the export began while other
  // commands go on.
  const auto off_the_lock = [&]() -> AppResult<storage::Snapshot> {
    QV_ASSIGN_OR_RETURN(storage::Snapshot snapshot, storage::Snapshot::take(store));
    guard.reset();
    return snapshot;
  };
  switch (layer.kind) {
    case LayerKind::Sensor: {
      QV_ASSIGN_OR_RETURN(storage::Snapshot snapshot, off_the_lock());
      QV_ASSIGN_OR_RETURN(rows, write_sensor_csv(snapshot.conn(), id, file));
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
        QV_ASSIGN_OR_RETURN(storage::Snapshot snapshot, off_the_lock());
        QV_ASSIGN_OR_RETURN(rows, write_leaks_csv(snapshot.conn(), id, file));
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

// Wind samples: the stored rose text and the WindRepo reads.
#include "storage/wind.h"

#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/store.h"

namespace qv::storage {

// Converts wind roses to and from their stored text and reads wind layers out of the store.
// Reading a rose goes from a parse that refuses repeated rose keys, through a step that finds the
// five values in an object or an array, to strict converters for each value. A fault at any stage
// gives no rose rather than an error. fetch_all relies on that: an unreadable rose leaves the
// sample without one, while a wrongly typed column fails the call.
std::string write_stored_rose(const WindRose& rose) {
  return rose.to_json();
}

namespace {

using nlohmann::json;

std::optional<uint32_t> read_u32(const json& v) {
  // Only a plain non-negative integer: 8.0 and 1e1 arrive as floats.
  if (!v.is_number_unsigned()) return std::nullopt;
  // Taken at 64 bits before the range check, since a direct conversion to 32 bits would wrap:
  // 4294967296 would become 0 and pass.
  const auto x = v.get<uint64_t>();
  if (x > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(x);
}

// Integers count as numbers here, so [40,60] reads as 40.0 and 60.0. One unfit element, such as
// null, refuses the whole list; an empty array is accepted.
std::optional<std::vector<double>> read_f64s(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_number()) return std::nullopt;
    const double d = e.get<double>();
    if (!std::isfinite(d)) return std::nullopt;  // out of the double range
    out.push_back(d);
  }
  return out;
}

// Rows may differ in length or be empty, and the shape is not compared with the sector count or
// the edges.
std::optional<std::vector<std::vector<uint32_t>>> read_counts(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::vector<uint32_t>> out;
  out.reserve(v.size());
  for (const auto& row : v) {
    if (!row.is_array()) return std::nullopt;
    std::vector<uint32_t> r;
    r.reserve(row.size());
    for (const auto& c : row) {
      const auto x = read_u32(c);
      if (!x) return std::nullopt;
      r.push_back(*x);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The rose's own keys; any other key is skipped with its value.
bool is_rose_key(const std::string& key) {
  return key == "sectors" || key == "speed_bin_edges" || key == "counts" || key == "sector_pct" ||
         key == "total";
}

// Parses JSON and notes whether the top-level object repeats one of the
// rose's keys (the document model would silently keep the last one).
// Unknown keys, and everything inside values, are skipped unread: keys
// repeated there are not the rose's.
std::optional<json> parse_refusing_duplicates(std::string_view text) {
  std::set<std::string> seen;
  bool duplicate = false;
  // In {"note":{"a":1,"a":2}} the key note arrives at depth 1 and both a keys at depth 2, so only
  // note is looked at.
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    // depth 1: a key directly in the top-level object.
    if (ev == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (is_rose_key(key) && !seen.insert(key).second) duplicate = true;
    }
    // Returning false would drop the element from the document, so a duplicate is only flagged
    // here and refused after the parse.
    return true;
  };
  // With exceptions off, malformed or trailing text yields a discarded value instead of a throw.
  json j = json::parse(text, cb, /*allow_exceptions=*/false);
  if (j.is_discarded() || duplicate) return std::nullopt;
  return j;
}

}  // namespace

std::optional<WindRose> read_stored_rose(std::string_view text) {
  const auto parsed = parse_refusing_duplicates(text);
  if (!parsed) return std::nullopt;
  const json& j = *parsed;
  // These point into the parsed document, which must outlive them. Only pct may still be null
  // after the shape is settled.
  const json* sectors = nullptr;
  const json* edges = nullptr;
  const json* counts = nullptr;
  const json* pct = nullptr;
  const json* total = nullptr;
  if (j.is_object()) {
    auto find = [&](const char* key) -> const json* {
      const auto it = j.find(key);
      return it == j.end() ? nullptr : &*it;
    };
    sectors = find("sectors");
    edges = find("speed_bin_edges");
    counts = find("counts");
    pct = find("sector_pct");
    total = find("total");
    if (!sectors || !edges || !counts || !total) return std::nullopt;
  } else if (j.is_array()) {
    // Position alone gives an array's values their meaning, so sector_pct cannot be left out in
    // this form.
    if (j.size() != 5) return std::nullopt;
    sectors = &j[0];
    edges = &j[1];
    counts = &j[2];
    pct = &j[3];
    total = &j[4];
  } else {
    return std::nullopt;
  }
  WindRose r;
  const auto s = read_u32(*sectors);
  auto e = read_f64s(*edges);
  auto c = read_counts(*counts);
  const auto t = read_u32(*total);
  if (!s || !e || !c || !t) return std::nullopt;
  // A missing sector_pct leaves the vector empty, but one that is present and faulty refuses the
  // whole rose.
  if (pct) {
    auto p = read_f64s(*pct);
    if (!p) return std::nullopt;
    r.sector_pct = std::move(*p);
  }
  r.sectors = *s;
  r.speed_bin_edges = std::move(*e);
  r.counts = std::move(*c);
  r.total = *t;
  return r;
}

// WindRepo ------------------------------------------------------------------

CoreResult<uint64_t> SqliteWindRepo::count(LayerId l) {
  return store_.layer_row_count(l, LayerKind::Wind);
}

CoreResult<std::optional<Bbox>> SqliteWindRepo::bbox_of(LayerId l) {
  return store_.layer_extent(l, LayerKind::Wind);
}

CoreResult<std::vector<WindSample>> SqliteWindRepo::fetch_all(LayerId l) {
  // Held until the return, so the rows are read under one lock. Being declared before the
  // statement, it is also released after it.
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("SELECT lat, lon, ts_ms, speed_ms, direction_deg, height_m, rose_json FROM "
                       "wind_sample WHERE layer_id = ? ORDER BY idx"));
  QV_TRY(st.bind_all(l));
  std::vector<WindSample> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    WindSample w;
    // A blob or invalid UTF-8 fails here as a column error, before the lenient reader sees the
    // text.
    QV_ASSIGN_OR_RETURN(const std::optional<std::string> rose, st.col_opt_text(6));
    if (rose) w.rose = read_stored_rose(*rose);
    // The numbers follow the SELECT list, so a change to its order must be repeated here.
    QV_ASSIGN_OR_RETURN(w.lat, st.col_f64(0));
    QV_ASSIGN_OR_RETURN(w.lon, st.col_f64(1));
    QV_ASSIGN_OR_RETURN(w.ts_ms, st.col_opt_i64(2));
    QV_ASSIGN_OR_RETURN(w.speed_ms, st.col_f64(3));
    QV_ASSIGN_OR_RETURN(w.direction_deg, st.col_f64(4));
    QV_ASSIGN_OR_RETURN(w.height_m, st.col_opt_f64(5));
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace qv::storage

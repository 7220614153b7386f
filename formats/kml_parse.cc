// KML/KMZ reading: the file or archive member through POSIX reads and
// libzip, the XML through pugixml, then one walk over the element tree.
#include "formats/kml_parse.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/fd.h"
#include "core/numfmt.h"
#include "formats/utf8.h"

namespace qv::formats {
namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// The line, from 1, of the byte at `offset` of the text.
uint64_t line_at(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// `where` names the file (and the archive member): the line of the first
// byte that is not UTF-8 follows it.
IoError invalid_utf8(std::string_view where, std::string_view text) {
  IoError e;
  e.kind = IoError::Kind::InvalidData;
  e.message = fmt::format("{}:{}: the KML text is not valid UTF-8", where,
                          line_at(text, valid_utf8_prefix(text)));
  return e;
}

// Whether the full Unicode lower-casing of a UTF-8 name ends with ".kml".
// Only the last four characters matter; besides ASCII, the one character
// whose lower case is one of them is KELVIN SIGN (U+212A), which becomes "k".
bool lowercase_ends_with_kml(std::string_view name) {
  auto take_last = [&name](char lower) {
    if (name.empty()) return false;
    const char c = name.back();
    if (c == lower || (lower >= 'a' && lower <= 'z' && c == lower - 'a' + 'A')) {
      name.remove_suffix(1);
      return true;
    }
    if (lower == 'k' && name.size() >= 3 && name.substr(name.size() - 3) == "\xE2\x84\xAA") {
      name.remove_suffix(3);
      return true;
    }
    return false;
  };
  return take_last('l') && take_last('m') && take_last('k') && take_last('.');
}

std::string zip_code_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

Result<std::string, FormatError> read_whole_fd(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) < 0) return Err(FormatError::io(IoError::from_errno(errno)));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(FormatError::io(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string, FormatError> read_kmz(int fd, const std::string& display,
                                          uint64_t max_member_bytes) {
  const int zfd = ::dup(fd);
  if (zfd < 0) return Err(FormatError::io(IoError::from_errno(errno)));
  int code = 0;
  ZipPtr zip(zip_fdopen(zfd, 0, &code));
  if (!zip) {
    ::close(zfd);  // zip_fdopen takes the descriptor only on success
    return Err(FormatError::kml(zip_code_text(code)));
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    ZipFilePtr file(zip_fopen_index(zip.get(), index, 0));
    if (!file) return Err(FormatError::kml(zip_error_strerror(zip_get_error(zip.get()))));
    const char* raw_name = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr || !lowercase_ends_with_kml(raw_name)) continue;

    std::string text;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
        st.size <= max_member_bytes) {
      text.reserve(static_cast<size_t>(st.size));
    }
    char buf[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
      if (n < 0) return Err(FormatError::io(IoError::other(zip_file_strerror(file.get()))));
      if (n == 0) break;
      if (text.size() + static_cast<uint64_t>(n) > max_member_bytes) {
        return Err(FormatError::kml(
            fmt::format("KMZ member '{}' is larger than {} bytes when decompressed", raw_name,
                        max_member_bytes)));
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (!is_valid_utf8(text)) {
      return Err(FormatError::io(
          invalid_utf8(fmt::format("{}: member {}", display, lossy_utf8(raw_name)), text)));
    }
    return text;
  }
  return Err(FormatError::kml("KMZ archive contains no .kml member"));
}

// ---- the element walk ----

// Element name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view s = n.name();
  const auto colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

bool is_geometry(std::string_view name) {
  return name == "Point" || name == "LineString" || name == "LinearRing" || name == "Polygon" ||
         name == "MultiGeometry" || name == "Model" || name == "Track" || name == "MultiTrack";
}

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

// All character data directly inside an element (text and CDATA pieces).
std::string element_text(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

struct ParseFailure {
  std::string text;
};

// Reads "lon,lat[,alt] lon,lat[,alt] ...": tuples are separated by white
// space; a comma (with or without spaces around it) joins numbers of one
// tuple. The altitude is dropped.
Result<Ring, ParseFailure> parse_coordinates(std::string_view text) {
  Ring ring;
  std::vector<double> tuple;
  size_t i = 0;
  bool comma_pending = false;
  auto flush = [&]() -> Result<bool, ParseFailure> {
    if (tuple.empty()) return true;
    if (tuple.size() < 2 || tuple.size() > 3 || comma_pending) {
      return Err(ParseFailure{
          fmt::format("invalid coordinate tuple in '{}'", trim_xml_space(text).substr(0, 80))});
    }
    // A point off the globe would stretch the layer's box and every view
    // fitted to it; the file is refused like a bad tuple. A coordinate that
    // is not a number stays passed over, as the box and the warnings expect.
    if (std::fabs(tuple[0]) > 180 || std::fabs(tuple[1]) > 90) {
      return Err(ParseFailure{
          fmt::format("coordinate off the globe ({}, {}): longitude must lie within -180 to 180 "
                      "and latitude within -90 to 90",
                      tuple[0], tuple[1])});
    }
    ring.push_back({tuple[0], tuple[1]});
    tuple.clear();
    return true;
  };
  while (i < text.size()) {
    bool saw_space = false;
    while (i < text.size() && is_xml_space(text[i])) {
      saw_space = true;
      ++i;
    }
    if (i >= text.size()) break;
    if (text[i] == ',') {
      if (tuple.empty() || comma_pending) {
        return Err(ParseFailure{
            fmt::format("invalid coordinate tuple in '{}'", trim_xml_space(text).substr(0, 80))});
      }
      comma_pending = true;
      ++i;
      continue;
    }
    if (saw_space && !comma_pending) {
      auto r = flush();
      if (!r) return Err(std::move(r).error());
    }
    size_t j = i;
    while (j < text.size() && !is_xml_space(text[j]) && text[j] != ',') ++j;
    const std::string_view token = text.substr(i, j - i);
    const std::optional<double> v = parse_double(token);
    if (!v) return Err(ParseFailure{fmt::format("invalid coordinate '{}'", token)});
    tuple.push_back(*v);
    comma_pending = false;
    i = j;
  }
  auto r = flush();
  if (!r) return Err(std::move(r).error());
  return ring;
}

// The coordinates of a LinearRing element; a ring without a coordinates
// element is empty.
Result<Ring, ParseFailure> ring_of(const pugi::xml_node& linear_ring) {
  const pugi::xml_node coords = child_named(linear_ring, "coordinates");
  if (!coords) return Ring{};
  return parse_coordinates(element_text(coords));
}

Result<PolygonRings, ParseFailure> polygon_of(const pugi::xml_node& polygon) {
  PolygonRings rings;
  rings.emplace_back();  // the outer boundary, empty until found
  for (pugi::xml_node b = polygon.first_child(); b; b = b.next_sibling()) {
    if (b.type() != pugi::node_element) continue;
    const std::string_view name = local_name(b);
    const bool outer = name == "outerBoundaryIs";
    if (!outer && name != "innerBoundaryIs") continue;
    for (pugi::xml_node r = b.first_child(); r; r = r.next_sibling()) {
      if (r.type() != pugi::node_element || local_name(r) != "LinearRing") continue;
      auto ring = ring_of(r);
      if (!ring) return Err(std::move(ring).error());
      if (outer) {
        rings.front() = std::move(*ring);
      } else {
        rings.push_back(std::move(*ring));
      }
      if (outer) break;  // one outer ring per polygon
    }
  }
  return rings;
}

struct PlacemarkGeometry {
  std::vector<PolygonRings> polygons;
  std::optional<std::string> kind;  // last non-polygon geometry met
};

// The geometry and every geometry nested in its MultiGeometry elements, in
// document order. The walk keeps its own stack: files nest MultiGeometry
// (and Folder) elements to any depth, far beyond what the call stack holds.
Result<bool, ParseFailure> collect(const pugi::xml_node& geom, PlacemarkGeometry& out) {
  std::vector<pugi::xml_node> pending{geom};
  while (!pending.empty()) {
    const pugi::xml_node g = pending.back();
    pending.pop_back();
    const std::string_view name = local_name(g);
    if (name == "Polygon") {
      auto p = polygon_of(g);
      if (!p) return Err(std::move(p).error());
      out.polygons.push_back(std::move(*p));
    } else if (name == "MultiGeometry") {
      // Pushed last child first, so the first child is visited next.
      for (pugi::xml_node c = g.last_child(); c; c = c.previous_sibling()) {
        if (c.type() == pugi::node_element && is_geometry(local_name(c))) pending.push_back(c);
      }
    } else if (name == "Point" || name == "LineString" || name == "LinearRing") {
      out.kind = std::string(name);
    } else {
      out.kind = "other";
    }
  }
  return true;
}

struct Walk {
  KmlParsed result;

  Result<bool, ParseFailure> placemark(const pugi::xml_node& pm) {
    std::optional<std::string> name;
    if (const pugi::xml_node n = child_named(pm, "name")) {
      name = std::string(trim_xml_space(element_text(n)));
    }
    pugi::xml_node geom;
    for (pugi::xml_node c = pm.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && is_geometry(local_name(c))) {
        geom = c;
        break;
      }
    }
    if (!geom) return true;
    PlacemarkGeometry g;
    auto r = collect(geom, g);
    if (!r) return r;
    if (g.polygons.empty()) {
      if (g.kind) result.warnings.push_back({std::move(name), std::move(*g.kind)});
      return true;
    }
    BoundaryFeature f;
    f.min_lat = f.min_lon = std::numeric_limits<double>::infinity();
    f.max_lat = f.max_lon = -std::numeric_limits<double>::infinity();
    for (const PolygonRings& p : g.polygons) {
      for (const Ring& ring : p) {
        for (const XY& pt : ring) {
          // fmin/fmax skip a NaN operand.
          f.min_lat = std::fmin(f.min_lat, pt.y);
          f.max_lat = std::fmax(f.max_lat, pt.y);
          f.min_lon = std::fmin(f.min_lon, pt.x);
          f.max_lon = std::fmax(f.max_lon, pt.x);
        }
      }
    }
    // Without a single usable coordinate the box stays inverted, which the
    // spatial index refuses; such a placemark is skipped like one without
    // polygons rather than failing the whole import.
    if (!(f.min_lat <= f.max_lat && f.min_lon <= f.max_lon)) {
      result.warnings.push_back({std::move(name), "empty Polygon"});
      return true;
    }
    f.geom_wkb = g.polygons.size() == 1 ? polygon_rings_to_wkb(g.polygons.front())
                                        : polygons_to_multipolygon_wkb(g.polygons);
    f.name = std::move(name);
    result.features.push_back(std::move(f));
    return true;
  }

  // Visits a top-level element and, through the root, Document and Folder
  // containers, every placemark below it in document order.
  Result<bool, ParseFailure> element(const pugi::xml_node& top) {
    struct Pending {
      pugi::xml_node node;
      bool top_level;
    };
    std::vector<Pending> pending{{top, true}};
    while (!pending.empty()) {
      const Pending e = pending.back();
      pending.pop_back();
      const std::string_view name = local_name(e.node);
      if ((e.top_level && name == "kml") || name == "Document" || name == "Folder") {
        for (pugi::xml_node c = e.node.last_child(); c; c = c.previous_sibling()) {
          if (c.type() == pugi::node_element) pending.push_back({c, false});
        }
      } else if (name == "Placemark") {
        auto r = placemark(e.node);
        if (!r) return r;
      }
    }
    return true;
  }
};

}  // namespace

Result<std::string, FormatError> read_kml_source(const std::filesystem::path& path,
                                                 uint64_t max_member_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(FormatError::io(IoError::from_errno(errno)));
  unsigned char head[4];
  ssize_t got;
  do {
    got = ::read(fd.get(), head, sizeof head);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Err(FormatError::io(IoError::from_errno(errno)));
  const std::string display = lossy_utf8(path.native());
  if (got == 4 && head[0] == 'P' && head[1] == 'K') {
    return read_kmz(fd.get(), display, max_member_bytes);
  }
  QV_ASSIGN_OR_RETURN(std::string text, read_whole_fd(fd.get()));
  if (!is_valid_utf8(text)) return Err(FormatError::io(invalid_utf8(display, text)));
  return text;
}

namespace kml_parse {

Result<KmlParsed, FormatError> parse_str(std::string_view text, std::string_view source) {
  // A byte-order mark is not part of the markup.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  pugi::xml_document doc;
  // parse_default leaves DOCTYPE declarations out and expands only XML's
  // predefined and numeric entities: nothing outside the text is read.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    const uint64_t line = line_at(text, static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)));
    const std::string at =
        source.empty() ? fmt::format("line {}", line) : fmt::format("{}:{}", source, line);
    return Err(FormatError::kml(
        fmt::format("kml parse: {}: {} (at offset {})", at, parsed.description(), parsed.offset)));
  }
  Walk walk;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto r = walk.element(c);
    if (!r) {
      return Err(FormatError::kml(source.empty()
                                      ? fmt::format("kml parse: {}", r.error().text)
                                      : fmt::format("kml parse: {}: {}", source, r.error().text)));
    }
  }
  return std::move(walk.result);
}

}  // namespace kml_parse
}  // namespace qv::formats

// Boundary polygons from KML files and KMZ archives, and the WKB blobs in
// which every stored shape is kept (formats/wkb.h, re-exported here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.h"
#include "core/result.h"
#include "formats/error.h"
#include "formats/wkb.h"

namespace qv::formats {

// The largest decompressed KMZ member we read into memory: a small archive
// can inflate to any size, so a bigger member is refused instead.
inline constexpr uint64_t kMaxKmzMemberBytes = 256ull * 1024 * 1024;

// Returns the KML text of a file: the whole file when it is KML text, or the
// first member (in central-directory order) whose lower-cased name ends with
// ".kml" when the file is a KMZ archive (its first 4 bytes begin with "PK").
// Errors: Io when the file cannot be read or the text is not UTF-8 (that
// one naming the file, the member of an archive, and the line of the first
// byte that is not UTF-8: "{file}:{line}: the KML text is not valid
// UTF-8", "{file}: member {name}:{line}: ..."); Kml with
// the ZIP reader's own text when the archive or a member before the match
// cannot be opened; Kml "KMZ archive contains no .kml member"; Kml when the
// member inflates beyond max_member_bytes.
Result<std::string, FormatError> read_kml_source(const std::filesystem::path& path,
                                                 uint64_t max_member_bytes = kMaxKmzMemberBytes);

// A placemark skipped because its geometry holds no usable polygon.
struct KmlWarning {
  std::optional<std::string> name;
  // "Point", "LineString", "LinearRing" or "other": the last non-polygon
  // geometry met in the placemark; "empty Polygon" when its only polygons
  // hold no coordinates (they would give no bounding box).
  std::string kind;
  friend bool operator==(const KmlWarning&, const KmlWarning&) = default;
};

struct KmlParsed {
  std::vector<BoundaryFeature> features;  // document order
  std::vector<KmlWarning> warnings;       // document order
};

namespace kml_parse {

// One feature per placemark holding at least one polygon (a Polygon blob
// for one polygon, a MultiPolygon blob for several; rings kept exactly as
// written, altitude dropped) and one warning per placemark whose geometry
// holds none. Placemarks are found in the root, Document and Folder
// elements only, nested to any depth (as are MultiGeometry elements);
// namespace prefixes are ignored. DTDs and entities other
// than XML's own are never expanded. Fails with Kml "kml parse: ..." on
// malformed XML, a text without elements or an unreadable coordinate; the
// text of malformed XML gives where it is, as "{source}:{line}: " (as
// "line {line}: " without a source), the others "{source}: " when given.
// `source` names the text's file for the messages.
Result<KmlParsed, FormatError> parse_str(std::string_view text, std::string_view source = {});

}  // namespace kml_parse
}  // namespace qv::formats

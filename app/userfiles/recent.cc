// The recent-projects file.
#include "app/userfiles/recent.h"

#include <fmt/format.h>

#include "app/spine/handle.h"
#include "app/spine/json.h"
#include "app/spine/json_read.h"
#include "app/spine/logging.h"
#include "app/userfiles/prefs.h"

namespace qv::app::recent {

// Keeps the list of recently opened projects, newest first, in one JSON file. touch is the way in
// for a project being opened: it loads the list, moves or adds the project to the front, cuts the
// list to its limit and writes it all back. load treats a damaged file as an empty list with a
// warning, so the next touch replaces it, but passes on a real read failure.
void RecentItem::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("path", path).field("lastOpenedMs", last_opened_ms);
  o.close();
}

// Built by hand to fix the key order and the two-space indentation; paths go through
// append_json_string for escaping.
std::string file_json(const std::vector<RecentItem>& items) {
  std::string out = "{\n  \"version\": 1,\n  \"items\": ";
  if (items.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
      out += "    {\n      \"path\": ";
      append_json_string(out, items[i].path);
      out += fmt::format(",\n      \"lastOpenedMs\": {}\n    }}", items[i].last_opened_ms);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}";
  return out;
}

// The order of the checks decides which error a file with several faults reports: "items" is
// looked up before "version", and "lastOpenedMs" before "path".
Result<std::vector<RecentItem>, std::string> parse_file(std::string_view text) {
  QV_ASSIGN_OR_RETURN(const nlohmann::json v, userfile::parse_strict(text));
  QV_TRY(userfile::require_object(v));
  QV_ASSIGN_OR_RETURN(const nlohmann::json* items, userfile::require_member(v, "items"));
  QV_ASSIGN_OR_RETURN(const nlohmann::json* version, userfile::require_member(v, "version"));
  QV_TRY(userfile::read_u32(*version));  // read, then ignored
  if (!items->is_array()) return Err(invalid_type(*items, "a sequence"));
  std::vector<RecentItem> out;
  out.reserve(items->size());
  // One bad item refuses the whole text; no partial list is returned.
  for (const nlohmann::json& item : *items) {
    QV_TRY(userfile::require_object(item));
    RecentItem r;
    QV_ASSIGN_OR_RETURN(const nlohmann::json* at, userfile::require_member(item, "lastOpenedMs"));
    QV_ASSIGN_OR_RETURN(r.last_opened_ms, userfile::read_i64(*at));
    QV_ASSIGN_OR_RETURN(const nlohmann::json* path, userfile::require_member(item, "path"));
    QV_ASSIGN_OR_RETURN(r.path, userfile::read_string(*path));
    out.push_back(std::move(r));
  }
  return out;
}

AppResult<std::vector<RecentItem>> load(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kFileName;
  if (!userfile::exists(file)) return std::vector<RecentItem>();
  auto text = userfile::read_text(file);
  if (!text) {
    // Bytes that are not UTF-8 are damage, like a parse failure; a file
    // that cannot be read at all is a real failure.
    if (text.error().kind() == AppError::Kind::Io &&
        text.error().io_error().kind == IoError::Kind::InvalidData) {
      log_warn("recent",
               "recent-projects store: {}: {}; treated as empty until the next project open "
               "rewrites it",
               file.string(), text.error().message());
      return std::vector<RecentItem>();
    }
    return Err(std::move(text).error());
  }
  // Reached when the file disappears between the existence test and the read.
  if (!*text) return std::vector<RecentItem>();
  auto items = parse_file(**text);
  if (!items) {
    log_warn("recent",
             "recent-projects store: parse {}: {}; treated as empty until the next project open "
             "rewrites it",
             file.string(), items.error());
    return std::vector<RecentItem>();
  }
  return std::move(*items);
}

AppResult<std::vector<RecentItem>> touch(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& project) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(project, ec);
  // Resolving fails for a path that does not exist, for example; the path is then stored as given.
  if (ec) canonical = project;
  // json_string replaces bytes that are not UTF-8; the stored text must be
  // the same as the one written.
  const std::string path_text =
      nlohmann::json::parse(json_string(canonical.string())).get<std::string>();

  // A read failure returns here, before the write, so a list that could not be read is not
  // overwritten.
  QV_ASSIGN_OR_RETURN(std::vector<RecentItem> items, load(data_dir));
  // Removing the old entry first keeps each path once: opening C in the list A, B, C gives C, A,
  // B.
  std::erase_if(items, [&](const RecentItem& r) { return r.path == path_text; });
  items.insert(items.begin(), RecentItem{path_text, userfile::now_ms()});
  // New entries go in at the front, so the cut drops those opened longest ago.
  if (items.size() > kMaxItems) items.resize(kMaxItems);
  QV_TRY(userfile::write_text(data_dir / kFileName, file_json(items)));
  return items;
}

}  // namespace qv::app::recent

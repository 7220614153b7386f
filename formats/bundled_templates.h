// The two sets of format templates: the four built-in documents compiled
// into the program, and the user templates folder (one document per
// ".yaml"/".yml" file). Every template of either set comes from
// Template::parse; nothing is cached, so each call sees the current files.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "formats/error.h"
#include "formats/template.h"

namespace qv::formats {

struct BundledTemplateDoc {
  std::string_view id;    // short ASCII id; nothing looks templates up by it
  std::string_view yaml;  // the document as shipped
};

// falcon-plus, falcon-g1-g2, sensorx-flux-aero, e2-anemometer, in that order.
std::span<const BundledTemplateDoc> bundled_template_docs();

// The four built-in templates in table order, source Bundled; or the error
// of the first document that fails to parse.
Result<std::vector<Template>, FormatError> bundled_templates();

// Every regular file directly in `folder` (symbolic links count by their
// target) whose extension is exactly "yaml" or "yml", parsed with source
// User, in the order the operating system lists them. A missing folder is
// an empty list. Io when the folder cannot be listed or a file cannot be
// read or is not UTF-8; a file that does not parse fails the whole load
// with its error. The error of a file names it after its text:
// " (template file {path})".
Result<std::vector<Template>, FormatError> load_user_templates(const std::filesystem::path& folder);

// The file stem of a template name: ASCII letters, digits, "-", "." and "_"
// stay; every other character (spaces, path separators, anything non-ASCII)
// becomes one "_". So the stem never leaves the folder it is saved in.
std::string template_file_stem(std::string_view name);

// InvalidTemplate "a built-in template has this name; choose another name"
// when a built-in template is named `name` (byte for byte). A user template
// of that name would be detected but never used: a lookup by name finds
// the built-in one first.
Result<void, FormatError> refuse_bundled_name(std::string_view name);

// Writes `yaml` (not parsed or checked) as "<stem>.yaml" in `folder`,
// creating the folder and its parents, replacing a file of that name, and
// returns the file's path. The text goes to a temporary file in the folder
// first and is renamed into place, so a failed save leaves the previous
// file (or none) rather than a partial one. An empty name is refused
// (InvalidTemplate): its file ".yaml" would be hidden and never listed; so
// is the name of a built-in template (refuse_bundled_name).
Result<std::filesystem::path, FormatError> save_template_to(const std::filesystem::path& folder,
                                                            std::string_view name,
                                                            std::string_view yaml);

}  // namespace qv::formats

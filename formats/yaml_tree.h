// The YAML document tree the template reader walks, built from yaml-cpp's
// event parser, and the YAML 1.2 core-schema reading of its plain scalars.
// yaml-cpp's Node API loses what the template language needs (whether a
// scalar was quoted, whether a null was written as nothing or as "~") and
// cannot bound aliases; this tree keeps the first and counts the second.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/mark.h>

#include "core/result.h"

namespace qv::formats::yaml_tree {

struct YNode;
using YNodePtr = std::shared_ptr<const YNode>;

struct YNode {
  enum class Kind : uint8_t { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  // Scalars: "?" when plain, "!" when quoted, else the explicit tag.
  // Collections: "?" or "!" when untagged, else the explicit tag.
  std::string tag = "?";
  // Scalar: its value. Null: the null word as written ("~", "null", "Null",
  // "NULL"), or empty when nothing was written.
  std::string text;
  // Sequence: the entries. Mapping: key, value, key, value, ...
  std::vector<YNodePtr> items;
  YAML::Mark mark;
  // Node count plus scalar bytes, with aliased nodes counted at each use.
  uint64_t weight = 1;
};

// Parses one document; aliases that would expand past a fixed budget of
// nodes and scalar bytes are refused.
Result<YNodePtr, std::string> read_tree(std::string_view text);

// The core schema's words for booleans and null.
std::optional<bool> bool_word(std::string_view s);
bool is_null_word(std::string_view s);

struct Resolved {
  enum class Kind : uint8_t { Null, Bool, Integer, Float, String, Sequence, Mapping, Tagged };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string number;  // canonical text of Integer and Float
};

// What a node means under the core schema.
Resolved resolve(const YNode& n);

// How a node is named in error texts: "unexpected: integer `3`" and the like.
std::string diagnostic(const YNode& n);
std::string unexpected(const YNode& n);

}  // namespace qv::formats::yaml_tree

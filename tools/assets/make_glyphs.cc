// Build tool: writes the map renderer's glyph ranges from a TrueType font:
// signed-distance-field glyphs in the Mapbox glyph protocol buffer.
//
//   qv_make_glyphs FONT.ttf "STACK NAME" OUT_DIR FIRST-LAST...
//
// writes OUT_DIR/STACK NAME/FIRST-LAST.pbf for each range. The SDF follows
// the renderer's conventions: glyphs rasterised at 24 px with a 3 px border,
// distances measured to the exact outline out to 8 px, and the edge at
// 192/255 (value = 255 - 255 * (signed distance / 8 + 0.25), inside > edge).
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H

#include <protozero/pbf_writer.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kFontSize = 24;  // px per em
constexpr int kBuffer = 3;     // px of border around each glyph bitmap
constexpr double kRadius = 8;  // px over which the distance is spread
constexpr double kCutoff = 0.25;

struct Pt {
  double x, y;
};
using Ring = std::vector<Pt>;

// Flattens an outline into closed rings of points (pixel units, y up).
struct Flattener {
  std::vector<Ring> rings;
  Pt cur{0, 0};

  static Pt pt(const FT_Vector* v) { return {v->x / 64.0, v->y / 64.0}; }

  static int move_to(const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    self->cur = pt(to);
    self->rings.push_back({self->cur});
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    self->cur = pt(to);
    self->rings.back().push_back(self->cur);
    return 0;
  }
  static int conic_to(const FT_Vector* c, const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    const Pt p0 = self->cur, p1 = pt(c), p2 = pt(to);
    constexpr int kSteps = 8;
    for (int i = 1; i <= kSteps; ++i) {
      const double t = double(i) / kSteps, u = 1 - t;
      self->rings.back().push_back({u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                                    u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
    }
    self->cur = p2;
    return 0;
  }
  static int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* self = static_cast<Flattener*>(user);
    const Pt p0 = self->cur, p1 = pt(c1), p2 = pt(c2), p3 = pt(to);
    constexpr int kSteps = 12;
    for (int i = 1; i <= kSteps; ++i) {
      const double t = double(i) / kSteps, u = 1 - t;
      const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
      self->rings.back().push_back(
          {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
    }
    self->cur = p3;
    return 0;
  }
};

double segment_distance_sq(Pt p, Pt a, Pt b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len = dx * dx + dy * dy;
  double t = len > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len : 0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return ex * ex + ey * ey;
}

// Non-zero winding, the fill rule of TrueType outlines.
bool inside(const std::vector<Ring>& rings, Pt p) {
  int winding = 0;
  for (const Ring& r : rings) {
    for (size_t i = 0; i < r.size(); ++i) {
      const Pt a = r[i], b = r[(i + 1) % r.size()];
      if (a.y <= p.y) {
        if (b.y > p.y && (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y) > 0) ++winding;
      } else if (b.y <= p.y && (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y) < 0) {
        --winding;
      }
    }
  }
  return winding != 0;
}

struct Glyph {
  uint32_t id = 0;
  std::string bitmap;
  uint32_t width = 0, height = 0, advance = 0;
  int32_t left = 0, top = 0;
};

bool render(FT_Face face, uint32_t code, Glyph& g) {
  const FT_UInt index = FT_Get_Char_Index(face, code);
  if (index == 0) return false;
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return false;
  g.id = code;
  g.advance = static_cast<uint32_t>(std::lround(slot->metrics.horiAdvance / 64.0));
  const int ascender = static_cast<int>(std::lround(face->size->metrics.ascender / 64.0));

  Flattener fl;
  FT_Outline_Funcs funcs{};
  funcs.move_to = &Flattener::move_to;
  funcs.line_to = &Flattener::line_to;
  funcs.conic_to = &Flattener::conic_to;
  funcs.cubic_to = &Flattener::cubic_to;
  if (slot->outline.n_points == 0 || FT_Outline_Decompose(&slot->outline, &funcs, &fl) != 0) {
    g.top = -ascender;
    return true;  // a blank such as the space: metrics only
  }
  FT_BBox box;
  FT_Outline_Get_BBox(&slot->outline, &box);
  const int x0 = static_cast<int>(std::floor(box.xMin / 64.0));
  const int x1 = static_cast<int>(std::ceil(box.xMax / 64.0));
  const int y0 = static_cast<int>(std::floor(box.yMin / 64.0));
  const int y1 = static_cast<int>(std::ceil(box.yMax / 64.0));
  g.width = static_cast<uint32_t>(x1 - x0);
  g.height = static_cast<uint32_t>(y1 - y0);
  g.left = x0;
  g.top = y1 - ascender;
  if (g.width == 0 || g.height == 0) return true;

  const int bw = static_cast<int>(g.width) + 2 * kBuffer;
  const int bh = static_cast<int>(g.height) + 2 * kBuffer;
  g.bitmap.resize(static_cast<size_t>(bw) * static_cast<size_t>(bh));
  for (int row = 0; row < bh; ++row) {
    for (int col = 0; col < bw; ++col) {
      const Pt p{x0 - kBuffer + col + 0.5, y1 + kBuffer - row - 0.5};
      double best = kRadius * kRadius * 4;
      for (const Ring& r : fl.rings) {
        for (size_t i = 0; i < r.size(); ++i) {
          best = std::min(best, segment_distance_sq(p, r[i], r[(i + 1) % r.size()]));
        }
      }
      double d = std::sqrt(best);
      if (inside(fl.rings, p)) d = -d;
      const double v = 255 - 255 * (d / kRadius + kCutoff);
      g.bitmap[static_cast<size_t>(row * bw + col)] =
          static_cast<char>(static_cast<unsigned char>(std::clamp(std::lround(v), 0L, 255L)));
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FONT.ttf STACK OUT_DIR FIRST-LAST...\n", argv[0]);
    return 2;
  }
  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) return 1;
  FT_Face face;
  if (FT_New_Face(lib, argv[1], 0, &face) != 0) {
    std::fprintf(stderr, "cannot open font %s\n", argv[1]);
    FT_Done_FreeType(lib);
    return 1;
  }
  int rc = 0;
  if (FT_Set_Char_Size(face, 0, kFontSize * 64, 72, 72) != 0) rc = 1;
  const std::string stack = argv[2];
  const std::filesystem::path dir = std::filesystem::path(argv[3]) / stack;
  std::filesystem::create_directories(dir);
  for (int i = 4; i < argc && rc == 0; ++i) {
    unsigned first = 0, last = 0;
    if (std::sscanf(argv[i], "%u-%u", &first, &last) != 2 || last < first) {
      std::fprintf(stderr, "bad range %s\n", argv[i]);
      rc = 2;
      break;
    }
    std::string data;
    {
      protozero::pbf_writer glyphs(data);
      protozero::pbf_writer fontstack(glyphs, 1);
      fontstack.add_string(1, stack);
      fontstack.add_string(2, std::to_string(first) + "-" + std::to_string(last));
      for (unsigned code = first; code <= last; ++code) {
        Glyph g;
        if (!render(face, code, g)) continue;
        protozero::pbf_writer glyph(fontstack, 3);
        glyph.add_uint32(1, g.id);
        if (!g.bitmap.empty()) glyph.add_bytes(2, g.bitmap);
        glyph.add_uint32(3, g.width);
        glyph.add_uint32(4, g.height);
        glyph.add_sint32(5, g.left);
        glyph.add_sint32(6, g.top);
        glyph.add_uint32(7, g.advance);
      }
    }
    std::ofstream out(dir / (std::string(argv[i]) + ".pbf"), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) rc = 1;
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return rc;
}

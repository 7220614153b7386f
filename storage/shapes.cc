// The shape rows that the plume and boundary repositories share: insert,
// geometry update, delete and the read of a layer's shapes with the boxes
// its spatial index holds, and the conversion of a row into either record.
//
// Shapes are few per layer and edited one at a time on the main thread;
// every write is one short transaction. The store never decodes a
// geometry: the box comes from the caller's record and goes back out of
// the spatial index.
#include "storage/shapes.h"

#include <type_traits>

#include <fmt/format.h>

#include "storage/store.h"

namespace qv::storage {

namespace {

// Two-way choice: any table other than Plume is worded as a boundary, so the text is right only
// for the two shape tables.
std::string_view feature_word(DataTable t) {
  return t == DataTable::Plume ? "plume feature" : "boundary feature";
}

}  // namespace

// Builds the error without returning it as a result; the update and delete paths wrap it in Err
// when the layer and idx pair matches no row.
CoreError shape_not_found(DataTable t, LayerId l, uint32_t idx) {
  return CoreError::invalid_input(
      fmt::format("{} ({}, {}) not found", feature_word(t), l.value, idx));
}

// A stored row index or shape index: an integer of 0 to 2^32 - 1.
CoreResult<uint32_t> read_u32_index(const Statement& st, int col) {
  QV_ASSIGN_OR_RETURN(const int64_t v, st.col_i64(col));
  // The range is checked on the 64-bit value because the cast below would wrap silently:
  // 4294967296 would come out as 0 and -1 as 4294967295, both looking like valid indexes.
  if (v < 0 || v > 0xFFFFFFFFll) {
    return Err(CoreError::storage(
        fmt::format("index {} out of range at index {}, name {}", v, col, st.column_name(col))));
  }
  return static_cast<uint32_t>(v);
}

namespace {

// The order is a contract: shape_fetch_all reads these by position into flow[0] to flow[4], and
// to_feature gives each slot its field. Reordering the names here alone would swap rates without
// an error.
constexpr std::string_view kFlowColumns =
    "flow_rate_kg_per_hour, flow_rate_mean_kg_per_hour, flow_rate_min_kg_per_hour, "
    "flow_rate_max_kg_per_hour, flow_rate_spread_pct";

}  // namespace

// Adds the shape row, its box in the spatial index and one to the source file's row count in a
// single transaction, then returns the new idx. The commit comes after all three writes, so a
// failure in any of them returns before it.
CoreResult<uint32_t> shape_insert_one(SqliteStore& store, DataTable t, LayerId l, uint32_t file_idx,
                                      const ShapeInput& in) {
  // The spatial-index id is packed from the layer id.
  QV_TRY(check_packable(l));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store.lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  // The number is taken inside the transaction and under the store's lock, so picking it and using
  // it in the insert are one unit.
  QV_ASSIGN_OR_RETURN(const uint32_t idx, next_idx(c, t, l));
  {
    // Table names cannot be bound as SQL parameters, so they are formatted into the text, while
    // the values are all bound. The block ends the statement's lifetime before the next step and
    // the commit.
    QV_ASSIGN_OR_RETURN(Statement st,
                        c.prepare(fmt::format("INSERT INTO {} (layer_id, idx, file_idx, name, "
                                              "geom_wkb) VALUES (?, ?, ?, ?, ?)",
                                              table_name(t))));
    QV_TRY(st.bind_all(l, idx, file_idx, in.name, in.geom_wkb));
    QV_TRY(st.run());
  }
  {
    QV_ASSIGN_OR_RETURN(Statement st, prepare_index_insert(c, index_table_of(t)));
    // The index row carries the packed id in place of separate layer and idx columns, and this is
    // what the read joins on. The box goes in as min and max latitude, then min and max longitude.
    QV_TRY(st.bind_all(pack_rowid(l, idx), in.box.min_lat, in.box.max_lat, in.box.min_lon,
                       in.box.max_lon));
    QV_TRY(st.run());
  }
  {
    QV_ASSIGN_OR_RETURN(Statement st, c.prepare("UPDATE source_file SET row_count = row_count + 1 "
                                                "WHERE layer_id = ? AND file_idx = ?"));
    QV_TRY(st.bind_all(l, file_idx));
    QV_TRY(st.run());
  }
  QV_TRY(tx.commit());
  return idx;
}

// Replaces the name, geometry and box of an existing shape. The idx, the owning file and so the
// file's row count stay as they are, and a plume's flow columns are not written.
CoreStatus shape_update_geom(SqliteStore& store, DataTable t, LayerId l, uint32_t idx,
                             const ShapeInput& in) {
  QV_TRY(check_packable(l));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store.lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  {
    QV_ASSIGN_OR_RETURN(Statement st,
                        c.prepare(fmt::format("UPDATE {} SET name = ?, geom_wkb = ? WHERE "
                                              "layer_id = ? AND idx = ?",
                                              table_name(t))));
    QV_TRY(st.bind_all(in.name, in.geom_wkb, l, idx));
    QV_TRY(st.run());
    // This has to come directly after the row update, since the count belongs to the latest write
    // and the index update below would replace it. SQLite counts matched rows, so saving identical
    // values still gives 1 and is not mistaken for a missing shape.
    if (c.changes() == 0) return Err(shape_not_found(t, l, idx));
  }
  {
    QV_ASSIGN_OR_RETURN(Statement st,
                        c.prepare(fmt::format("UPDATE {} SET min_lat = ?, max_lat = ?, min_lon = "
                                              "?, max_lon = ? WHERE id = ?",
                                              table_name(index_table_of(t)))));
    QV_TRY(st.bind_all(in.box.min_lat, in.box.max_lat, in.box.min_lon, in.box.max_lon,
                       pack_rowid(l, idx)));
    QV_TRY(st.run());
  }
  return tx.commit();
}

// Removes the shape row and its index entry and lowers the file's row count in one transaction.
// The other shapes keep their idx, so a delete can leave a gap in the numbering.
CoreStatus shape_delete_one(SqliteStore& store, DataTable t, LayerId l, uint32_t idx) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store.lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  // Read before the delete and kept outside the block, because the count update at the end needs
  // it when the row itself is gone.
  int64_t file_idx = 0;
  {
    QV_ASSIGN_OR_RETURN(Statement st,
                        c.prepare(fmt::format("SELECT file_idx FROM {} WHERE layer_id = ? AND "
                                              "idx = ?",
                                              table_name(t))));
    QV_TRY(st.bind_all(l, idx));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    // An unknown shape ends here, before anything has been written.
    if (!row) return Err(shape_not_found(t, l, idx));
    QV_ASSIGN_OR_RETURN(file_idx, st.col_i64(0));
  }
  {
    // A plume's chords go with it (foreign key with cascading delete).
    QV_ASSIGN_OR_RETURN(
        Statement st,
        c.prepare(fmt::format("DELETE FROM {} WHERE layer_id = ? AND idx = ?", table_name(t))));
    QV_TRY(st.bind_all(l, idx));
    QV_TRY(st.run());
  }
  {
    QV_ASSIGN_OR_RETURN(Statement st, c.prepare(fmt::format("DELETE FROM {} WHERE id = ?",
                                                            table_name(index_table_of(t)))));
    QV_TRY(st.bind_all(pack_rowid(l, idx)));
    QV_TRY(st.run());
  }
  {
    // The two-argument MAX is SQLite's scalar form and keeps the count from going negative: 3
    // becomes 2, and 0 stays 0.
    QV_ASSIGN_OR_RETURN(Statement st,
                        c.prepare("UPDATE source_file SET row_count = MAX(row_count - 1, 0) WHERE "
                                  "layer_id = ? AND file_idx = ?"));
    QV_TRY(st.bind_all(l, file_idx));
    QV_TRY(st.run());
  }
  return tx.commit();
}

// Joins each shape to its box through the id computed in SQL, which must match pack_rowid: layer
// 3, idx 5 gives 3 * 4294967296 + 5 = 12884901893. As an inner join, it leaves out a shape that
// has no index entry. A layer without shapes gives an empty list.
CoreResult<std::vector<ShapeRow>> shape_fetch_all(SqliteStore& store, DataTable t, LayerId l) {
  const bool plume = t == DataTable::Plume;
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store.lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare(fmt::format(
          "SELECT f.idx, f.name, f.geom_wkb, r.min_lat, r.max_lat, r.min_lon, r.max_lon{}{} FROM "
          "{} AS f JOIN {} AS r ON r.id = (f.layer_id << 32) | (f.idx & 0xFFFFFFFF) WHERE "
          "f.layer_id = ? ORDER BY f.idx",
          plume ? ", " : "", plume ? kFlowColumns : "", table_name(t),
          table_name(index_table_of(t)))));
  QV_TRY(st.bind_all(l));
  std::vector<ShapeRow> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    ShapeRow r;
    QV_ASSIGN_OR_RETURN(const int64_t idx, st.col_i64(0));
    // Narrows the stored 64-bit idx; an error here fails the whole read, and no partial list is
    // returned.
    QV_ASSIGN_OR_RETURN(r.idx, row_index_of("reading rows", l, idx));
    QV_ASSIGN_OR_RETURN(r.name, st.col_opt_text(1));
    QV_ASSIGN_OR_RETURN(const std::span<const uint8_t> wkb, st.col_blob(2));
    // The bytes are copied because SQLite's column memory lasts only until the next step on the
    // statement.
    r.geom_wkb.assign(wkb.begin(), wkb.end());
    QV_ASSIGN_OR_RETURN(r.box.min_lat, st.col_f64(3));
    QV_ASSIGN_OR_RETURN(r.box.max_lat, st.col_f64(4));
    QV_ASSIGN_OR_RETURN(r.box.min_lon, st.col_f64(5));
    QV_ASSIGN_OR_RETURN(r.box.max_lon, st.col_f64(6));
    // Only the plume query selects columns 7 to 11; for a boundary they do not exist, and flow
    // keeps its initial state.
    if (plume) {
      for (int i = 0; i < 5; ++i) {
        QV_ASSIGN_OR_RETURN(r.flow[i], st.col_opt_f64(7 + i));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Takes the name and geometry out of the row by move, so the row must not be used for them
// afterwards. The flow branch is compiled for PlumeFeature alone, so another Feature type does not
// need those fields.
template <class Feature>
Feature to_feature(ShapeRow&& r) {
  Feature f;
  f.name = std::move(r.name);
  f.geom_wkb = std::move(r.geom_wkb);
  f.min_lat = r.box.min_lat;
  f.max_lat = r.box.max_lat;
  f.min_lon = r.box.min_lon;
  f.max_lon = r.box.max_lon;
  if constexpr (std::is_same_v<Feature, PlumeFeature>) {
    f.flow_rate_kg_per_hour = r.flow[0];
    f.flow_rate_mean_kg_per_hour = r.flow[1];
    f.flow_rate_min_kg_per_hour = r.flow[2];
    f.flow_rate_max_kg_per_hour = r.flow[3];
    f.flow_rate_spread_pct = r.flow[4];
  }
  return f;
}

// Pairs each feature with its stored idx, since position is no substitute after a delete: with idx
// 0, 1 and 2 and 1 removed, position 1 holds idx 2. The table and Feature are chosen separately
// and must agree, as nothing here checks them against each other.
template <class Feature>
CoreResult<std::vector<std::pair<uint32_t, Feature>>> fetch_shapes_indexed(SqliteStore& store,
                                                                           DataTable t, LayerId l) {
  QV_ASSIGN_OR_RETURN(std::vector<ShapeRow> rows, shape_fetch_all(store, t, l));
  std::vector<std::pair<uint32_t, Feature>> out;
  out.reserve(rows.size());
  for (ShapeRow& r : rows) {
    const uint32_t idx = r.idx;
    out.emplace_back(idx, to_feature<Feature>(std::move(r)));
  }
  return out;
}

// The same rows in the same ascending idx order, for callers that do not need the idx.
template <class Feature>
CoreResult<std::vector<Feature>> fetch_shapes(SqliteStore& store, DataTable t, LayerId l) {
  QV_ASSIGN_OR_RETURN(std::vector<ShapeRow> rows, shape_fetch_all(store, t, l));
  std::vector<Feature> out;
  out.reserve(rows.size());
  for (ShapeRow& r : rows) out.push_back(to_feature<Feature>(std::move(r)));
  return out;
}

// The template bodies live in this source file, so other files can link only to the instantiations
// listed here; a further Feature type needs its own lines.
template CoreResult<std::vector<std::pair<uint32_t, PlumeFeature>>>
fetch_shapes_indexed<PlumeFeature>(SqliteStore&, DataTable, LayerId);
template CoreResult<std::vector<std::pair<uint32_t, BoundaryFeature>>>
fetch_shapes_indexed<BoundaryFeature>(SqliteStore&, DataTable, LayerId);
template CoreResult<std::vector<PlumeFeature>> fetch_shapes<PlumeFeature>(SqliteStore&, DataTable,
                                                                          LayerId);
template CoreResult<std::vector<BoundaryFeature>> fetch_shapes<BoundaryFeature>(SqliteStore&,
                                                                                DataTable, LayerId);

}  // namespace qv::storage

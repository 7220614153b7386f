// PlumeRepo on SqliteStore: plume shapes (plume with plume_rtree), their
// flow-rate statistics and their flux-plane chords (plume_plane). The
// shape rows go through storage/shapes.h, shared with the boundaries.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "storage/plume.h"
#include "storage/shapes.h"
#include "storage/store.h"

namespace qv::storage {

// PlumeRepo -------------------------------------------------------------------

CoreStatus SqlitePlumeRepo::delete_one(LayerId l, uint32_t idx) {
  return shape_delete_one(store_, DataTable::Plume, l, idx);
}

CoreResult<uint32_t> SqlitePlumeRepo::insert_one(LayerId l, uint32_t file_idx,
                                                 const PlumeFeature& f) {
  // The statistics are not stored: a new shape has none yet.
  return shape_insert_one(store_, DataTable::Plume, l, file_idx, shape_input(f));
}

CoreStatus SqlitePlumeRepo::update_geom(LayerId l, uint32_t idx, const PlumeFeature& f) {
  return shape_update_geom(store_, DataTable::Plume, l, idx, shape_input(f));
}

// The ORDER BY groups the layer's chords by plume and, within a plume, returns them in the order
// write_chords numbered them. A layer without chords gives an empty list, not an error.
CoreResult<std::vector<PlumePlaneRecord>> SqlitePlumeRepo::fetch_planes(LayerId l) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("SELECT plume_idx, q_kg_per_hour, with_signal, geom_wkb FROM plume_plane "
                       "WHERE layer_id = ? ORDER BY plume_idx, seq"));
  QV_TRY(st.bind_all(l));
  std::vector<PlumePlaneRecord> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    PlumePlaneRecord p;
    QV_ASSIGN_OR_RETURN(p.plume_idx, read_u32_index(st, 0));
    QV_ASSIGN_OR_RETURN(p.q_kg_per_hour, st.col_f64(1));
    QV_ASSIGN_OR_RETURN(const int64_t signal, st.col_i64(2));
    // The column is an integer, so a nonzero value counts as true.
    p.with_signal = signal != 0;
    QV_ASSIGN_OR_RETURN(const std::span<const uint8_t> wkb, st.col_blob(3));
    // The bytes are copied into the record because the span owns nothing and SQLite may reuse a
    // column's memory at the next step.
    p.geom_wkb.assign(wkb.begin(), wkb.end());
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Sets the five statistics of (l, idx), or clears them when absent; the
// caller tests c.changes() for a missing shape.
CoreStatus write_stats(Connection& c, LayerId l, uint32_t idx,
                       const std::optional<PlumeFlowStats>& s) {
  // Parameters 1 to 5 are the statistics and 6 and 7 the key. Both branches below must bind seven
  // values in this order.
  QV_ASSIGN_OR_RETURN(Statement st,
                      c.prepare("UPDATE plume SET flow_rate_kg_per_hour = ?, "
                                "flow_rate_mean_kg_per_hour = ?, flow_rate_min_kg_per_hour = ?, "
                                "flow_rate_max_kg_per_hour = ?, flow_rate_spread_pct = ? WHERE "
                                "layer_id = ? AND idx = ?"));
  if (s) {
    QV_TRY(st.bind_all(s->flow_rate_kg_per_hour, s->flow_rate_mean_kg_per_hour,
                       s->flow_rate_min_kg_per_hour, s->flow_rate_max_kg_per_hour,
                       s->flow_rate_spread_pct, l, idx));
  } else {
    // Five NULLs clear the statistics while the shape's row, name and geometry stay as they are.
    QV_TRY(
        st.bind_all(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, l, idx));
  }
  return st.run();
}

// Replaces the chords of (l, idx) inside the caller's transaction.
CoreStatus write_chords(Connection& c, LayerId l, uint32_t idx,
                        const std::vector<PlumePlaneRecord>& chords) {
  {
    // The old chords must go first: the primary key is (layer_id, plume_idx, seq) and numbering
    // restarts at 0, so new rows would collide with old ones. With three old chords and two new
    // ones, the old seq 2 would also be left behind.
    QV_ASSIGN_OR_RETURN(Statement st,
                        c.prepare("DELETE FROM plume_plane WHERE layer_id = ? AND plume_idx = ?"));
    QV_TRY(st.bind_all(l, idx));
    QV_TRY(st.run());
  }
  QV_ASSIGN_OR_RETURN(Statement ins,
                      c.prepare("INSERT INTO plume_plane (layer_id, plume_idx, seq, "
                                "q_kg_per_hour, with_signal, geom_wkb) VALUES (?, ?, ?, ?, ?, ?)"));
  // seq keeps the list's order; the records' own plume_idx is not used.
  int64_t seq = 0;
  for (const PlumePlaneRecord& p : chords) {
    // Three chords get seq 0, 1 and 2. An empty list inserts nothing, which leaves the plume
    // without chords.
    QV_TRY(ins.bind_all(l, idx, seq++, p.q_kg_per_hour, p.with_signal,
                        std::span<const uint8_t>(p.geom_wkb)));
    QV_TRY(ins.run());
  }
  return {};
}

}  // namespace

CoreStatus SqlitePlumeRepo::replace_planes(LayerId l, uint32_t idx,
                                           const std::vector<PlumePlaneRecord>& chords) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  Connection& c = g.conn();
  // The delete and the inserts form one transaction, so a failed insert returns before the commit
  // and the new list is not stored in part.
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  QV_TRY(write_chords(c, l, idx, chords));
  return tx.commit();
}

// A single UPDATE needs no explicit transaction. The lock is held until return, so changes() below
// still refers to that UPDATE.
CoreStatus SqlitePlumeRepo::set_flow_stats(LayerId l, uint32_t idx,
                                           const std::optional<PlumeFlowStats>& s) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  Connection& c = g.conn();
  QV_TRY(write_stats(c, l, idx, s));
  // SQLite counts the rows an UPDATE matched, even when the values stay the same, so zero means
  // that the shape is missing and not that nothing differed.
  if (c.changes() == 0) return Err(shape_not_found(DataTable::Plume, l, idx));
  return {};
}

namespace {

// Bit-exact equality, so a stored NaN equals the NaN that was read.
bool same_stat(std::optional<double> a, std::optional<double> b) {
  // Two absent values are equal, but an absent value differs from a present one, including 0.0.
  if (a.has_value() != b.has_value()) return false;
  // Comparing bits is stricter than ==: 0.0 and -0.0 count as different.
  return !a || std::bit_cast<uint64_t>(*a) == std::bit_cast<uint64_t>(*b);
}

}  // namespace

// Compares the stored row with as_read, then writes through the same helpers as set_flow_stats and
// replace_planes. Lock and transaction span both halves, so no other user of the store can change
// the shape between the check and the write.
CoreResult<SqlitePlumeRepo::FlowWrite> SqlitePlumeRepo::write_flow_results_if_unchanged(
    LayerId l, uint32_t idx, const PlumeFeature& as_read,
    const std::optional<PlumeFlowStats>& stats, const std::vector<PlumePlaneRecord>& chords) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, store_.lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  {
    QV_ASSIGN_OR_RETURN(
        Statement st,
        c.prepare("SELECT geom_wkb, flow_rate_kg_per_hour, flow_rate_mean_kg_per_hour, "
                  "flow_rate_min_kg_per_hour, flow_rate_max_kg_per_hour, flow_rate_spread_pct "
                  "FROM plume WHERE layer_id = ? AND idx = ?"));
    QV_TRY(st.bind_all(l, idx));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    // This and the ShapeChanged returns below leave before the first write, so there is nothing to
    // commit.
    if (!row) return FlowWrite::ShapeMissing;
    QV_ASSIGN_OR_RETURN(const std::span<const uint8_t> wkb, st.col_blob(0));
    if (!std::ranges::equal(wkb, as_read.geom_wkb)) return FlowWrite::ShapeChanged;
    // The order must match the SELECT list above: read[0] is compared with column 1, read[4] with
    // column 5. Column 0 is the geometry.
    const std::optional<double> read[5] = {
        as_read.flow_rate_kg_per_hour, as_read.flow_rate_mean_kg_per_hour,
        as_read.flow_rate_min_kg_per_hour, as_read.flow_rate_max_kg_per_hour,
        as_read.flow_rate_spread_pct};
    for (int i = 0; i < 5; ++i) {
      QV_ASSIGN_OR_RETURN(const std::optional<double> stored, st.col_opt_f64(1 + i));
      if (!same_stat(stored, read[i])) return FlowWrite::ShapeChanged;
    }
  }
  // No changes() test is needed here, since the row was found in this same transaction.
  QV_TRY(write_stats(c, l, idx, stats));
  QV_TRY(write_chords(c, l, idx, chords));
  QV_TRY(tx.commit());
  return FlowWrite::Written;
}

CoreResult<std::vector<std::pair<uint32_t, PlumeFeature>>> SqlitePlumeRepo::fetch_all_indexed(
    LayerId l) {
  return fetch_shapes_indexed<PlumeFeature>(store_, DataTable::Plume, l);
}

CoreResult<uint64_t> SqlitePlumeRepo::count(LayerId l) {
  return store_.layer_row_count(l, LayerKind::Plumes);
}

CoreResult<std::optional<Bbox>> SqlitePlumeRepo::bbox_of(LayerId l) {
  return store_.layer_extent(l, LayerKind::Plumes);
}

CoreResult<std::vector<PlumeFeature>> SqlitePlumeRepo::fetch_all(LayerId l) {
  return fetch_shapes<PlumeFeature>(store_, DataTable::Plume, l);
}

}  // namespace qv::storage

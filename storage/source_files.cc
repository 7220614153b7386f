// SourceFileRepo on SqliteStore: the source files of a layer and the
// "(drawn)" pseudo file that hand-drawn shapes belong to.
#include <fmt/format.h>

#include "storage/store.h"

namespace qv::storage {

// Reads a layer's source files and supplies the one row that stands for drawn shapes. Both methods
// hold the store's connection guard until they return, and pass on the first failure. Listing
// steps one query in file_idx order, so a bad row fails the whole list and a layer without rows
// gives an empty one.
CoreResult<std::vector<SourceFile>> SqliteStore::list_files(LayerId layer) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("SELECT layer_id, file_idx, source_path, display_name, template_id, "
                       "column_mapping_json, row_count, ingest_ts_ms FROM source_file WHERE "
                       "layer_id = ? ORDER BY file_idx"));
  QV_TRY(st.bind_all(layer));
  std::vector<SourceFile> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    SourceFile f;
    QV_ASSIGN_OR_RETURN(const int64_t lid, st.col_i64(0));
    f.layer_id = LayerId(lid);
    QV_ASSIGN_OR_RETURN(const int64_t fidx, st.col_i64(1));
    f.file_idx = static_cast<uint32_t>(fidx);
    QV_ASSIGN_OR_RETURN(f.source_path, st.col_text(2));
    QV_ASSIGN_OR_RETURN(f.display_name, st.col_text(3));
    // These two may be NULL, as the drawn file has neither; NULL in any other column read here is
    // an error.
    QV_ASSIGN_OR_RETURN(f.template_id, st.col_opt_text(4));
    QV_ASSIGN_OR_RETURN(f.column_mapping_json, st.col_opt_text(5));
    QV_ASSIGN_OR_RETURN(const int64_t rows, st.col_i64(6));
    f.row_count = static_cast<uint32_t>(rows);
    QV_ASSIGN_OR_RETURN(f.ingest_ts_ms, st.col_i64(7));
    out.push_back(std::move(f));
  }
  return out;
}

// Finds the layer's "(drawn)" row or inserts it, so repeated calls return the same file_idx.
// Look-up and insert share one transaction, which rolls back on any early return.
CoreResult<uint32_t> SqliteStore::ensure_drawn_source_file(LayerId layer) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
  {
    QV_ASSIGN_OR_RETURN(
        Statement st,
        c.prepare("SELECT file_idx FROM source_file WHERE layer_id = ? AND source_path = ?"));
    QV_TRY(st.bind_all(layer, "(drawn)"));
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (row) {
      QV_ASSIGN_OR_RETURN(const int64_t v, st.col_i64(0));
      // The SELECT still stands on its row; left so, it would keep the read open past the commit.
      st.reset();
      QV_TRY(tx.commit());
      return static_cast<uint32_t>(v);
    }
  }
  QV_ASSIGN_OR_RETURN(const uint32_t file_idx, next_file_idx_in(c, layer));
  QV_TRY(insert_source_file(c, layer, file_idx,
                            NewSourceFile{"(drawn)", "Drawn features", std::nullopt, std::nullopt},
                            now_ms()));
  QV_TRY(tx.commit());
  return file_idx;
}

}  // namespace qv::storage

// Whole source files: moving them, with their rows and spatial-index
// entries, to another layer of the same kind, and deleting them. Each call
// is one transaction under the connection lock: it changes everything it
// describes or nothing.
#include <algorithm>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "storage/store.h"

namespace qv::storage {

namespace {

// The columns a move copies, as stored (compressed extras stay compressed).
std::string_view copied_columns(DataTable t) {
  switch (t) {
    case DataTable::SensorPoint:
      return "lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, value, extras_json, "
             "alt_ttf";
    case DataTable::WindSample:
      return "lat, lon, ts_ms, speed_ms, direction_deg, height_m, rose_json";
    case DataTable::BoundaryFeature:
    case DataTable::Plume:
      return "name, geom_wkb";
  }
  return "";
}

size_t copied_column_count(DataTable t) {
  switch (t) {
    case DataTable::SensorPoint:
      return 11;
    case DataTable::WindSample:
      return 7;
    case DataTable::BoundaryFeature:
    case DataTable::Plume:
      return 2;
  }
  return 0;
}

// The kind of an existing layer: LayerNotFound without a row, Storage for a
// kind text that is none of the five.
CoreResult<LayerKind> read_layer_kind(Connection& c, LayerId layer) {
  QV_ASSIGN_OR_RETURN(Statement st, c.prepare("SELECT kind FROM layer WHERE id = ?"));
  QV_TRY(st.bind_all(layer));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return Err(CoreError::layer_not_found(layer));
  QV_ASSIGN_OR_RETURN(const std::string text, st.col_text(0));
  const std::optional<LayerKind> kind = parse_layer_kind(text);
  if (!kind) {
    return Err(
        CoreError::storage(fmt::format("unknown layer kind \"{}\" of {}", text, layer.debug())));
  }
  return *kind;
}

// Binds a layer id then the file indices, from parameter 1.
CoreStatus bind_layer_and_files(Statement& st, LayerId layer, std::span<const uint32_t> files) {
  QV_TRY(st.bind(1, layer));
  int i = 2;
  for (const uint32_t f : files) QV_TRY(st.bind(i++, f));
  return {};
}

// The statements that move one file's rows, prepared once per call.
struct RowMover {
  Statement select_rows;
  Statement insert_row;
  Statement select_box;
  Statement insert_box;
  Statement delete_box;
};

CoreResult<RowMover> prepare_mover(Connection& c, DataTable data) {
  const std::string_view table = table_name(data);
  const std::string_view index = table_name(index_table_of(data));
  const std::string_view cols = copied_columns(data);
  RowMover m;
  QV_ASSIGN_OR_RETURN(m.select_rows,
                      c.prepare(fmt::format("SELECT idx, {} FROM {} WHERE layer_id = ? AND "
                                            "file_idx = ? ORDER BY idx",
                                            cols, table)));
  QV_ASSIGN_OR_RETURN(m.insert_row,
                      c.prepare(fmt::format("INSERT INTO {} (layer_id, idx, file_idx, {}) VALUES "
                                            "(?, ?, ?, {})",
                                            table, cols, placeholders(copied_column_count(data)))));
  QV_ASSIGN_OR_RETURN(
      m.select_box, c.prepare(fmt::format("SELECT min_lat, max_lat, min_lon, max_lon FROM {} WHERE "
                                          "id = ?",
                                          index)));
  QV_ASSIGN_OR_RETURN(m.insert_box, prepare_index_insert(c, index_table_of(data)));
  QV_ASSIGN_OR_RETURN(m.delete_box, c.prepare(fmt::format("DELETE FROM {} WHERE id = ?", index)));
  return m;
}

// Moves the rows of one source file to the destination under the new file
// index, numbering them from *next_row on; returns the rows moved.
CoreResult<uint64_t> move_rows(RowMover& m, DataTable data, LayerId src, uint32_t src_file,
                               LayerId dst, uint32_t dst_file, uint64_t* next_row) {
  const int ncols = static_cast<int>(copied_column_count(data));
  QV_TRY(m.select_rows.bind_all(src, src_file));
  uint64_t moved = 0;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, m.select_rows.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(const int64_t old_idx64, m.select_rows.col_i64(0));
    const auto old_idx = static_cast<uint32_t>(old_idx64 & 0xFFFFFFFF);
    // Counted in 64 bits: a destination numbered up to the last row index
    // (a damaged file) is refused rather than wrapped onto its first rows.
    if (*next_row > UINT32_MAX) return Err(no_row_number_left(dst));
    const auto new_idx = static_cast<uint32_t>((*next_row)++);

    QV_TRY(m.insert_row.bind_all(dst, new_idx, dst_file));
    for (int i = 0; i < ncols; ++i) QV_TRY(m.insert_row.bind_column(i + 4, m.select_rows, i + 1));
    QV_TRY(m.insert_row.run());

    QV_TRY(m.select_box.bind_all(pack_rowid(src, old_idx)));
    QV_ASSIGN_OR_RETURN(const bool has_box, m.select_box.step());
    double box[4] = {0, 0, 0, 0};
    if (has_box) {
      for (int i = 0; i < 4; ++i) {
        QV_ASSIGN_OR_RETURN(box[i], m.select_box.col_f64(i));
      }
    }
    m.select_box.reset();
    if (has_box) {
      QV_TRY(m.insert_box.bind_all(pack_rowid(dst, new_idx), box[0], box[1], box[2], box[3]));
      QV_TRY(m.insert_box.run());
      QV_TRY(m.delete_box.bind_all(pack_rowid(src, old_idx)));
      QV_TRY(m.delete_box.run());
    }
    ++moved;
  }
  m.select_rows.reset();
  return moved;
}

}  // namespace

CoreResult<SqliteStore::MovedFiles> move_files_in(Connection& c, LayerId src, LayerId dst,
                                                  std::span<const uint32_t> file_idxs) {
  if (file_idxs.empty()) return SqliteStore::MovedFiles{};
  if (src == dst) {
    return Err(CoreError::invalid_input("source and destination layers must differ"));
  }
  // Both layers' spatial-index ids are packed from their ids.
  QV_TRY(check_packable(src));
  QV_TRY(check_packable(dst));

  // Each file once, in list order: a file listed twice would otherwise be
  // copied twice, the second copy without spatial-index rows (the first
  // copy already took them).
  std::vector<uint32_t> files;
  files.reserve(file_idxs.size());
  {
    std::unordered_set<uint32_t> seen;
    for (const uint32_t f : file_idxs) {
      if (seen.insert(f).second) files.push_back(f);
    }
  }

  QV_ASSIGN_OR_RETURN(const LayerKind src_kind, read_layer_kind(c, src));
  QV_ASSIGN_OR_RETURN(const LayerKind dst_kind, read_layer_kind(c, dst));
  if (src_kind != dst_kind) {
    return Err(CoreError::invalid_input(
        fmt::format("layer kind mismatch: source is {}, destination is {}",
                    layer_kind_debug(src_kind), layer_kind_debug(dst_kind))));
  }
  const DataTable data = data_table_for(src_kind);
  QV_ASSIGN_OR_RETURN(uint32_t next_file, next_file_idx_in(c, dst));
  QV_ASSIGN_OR_RETURN(const uint32_t first_row, next_idx(c, data, dst));
  uint64_t next_row = first_row;

  QV_ASSIGN_OR_RETURN(
      Statement read_file,
      c.prepare("SELECT source_path, display_name, template_id, column_mapping_json, row_count, "
                "ingest_ts_ms FROM source_file WHERE layer_id = ? AND file_idx = ?"));
  QV_ASSIGN_OR_RETURN(
      Statement insert_file,
      c.prepare("INSERT INTO source_file (layer_id, file_idx, source_path, display_name, "
                "template_id, column_mapping_json, row_count, ingest_ts_ms) VALUES (?, ?, ?, ?, "
                "?, ?, ?, ?)"));
  QV_ASSIGN_OR_RETURN(RowMover mover, prepare_mover(c, data));

  SqliteStore::MovedFiles out;
  for (const uint32_t f : files) {
    QV_TRY(read_file.bind_all(src, f));
    QV_ASSIGN_OR_RETURN(const bool found, read_file.step());
    if (!found) {
      read_file.reset();
      continue;  // not a file of the source: skipped, no index spent
    }
    QV_TRY(insert_file.bind_all(dst, next_file));
    for (int i = 0; i < 6; ++i) QV_TRY(insert_file.bind_column(i + 3, read_file, i));
    read_file.reset();
    QV_TRY(insert_file.run());
    QV_ASSIGN_OR_RETURN(const uint64_t rows,
                        move_rows(mover, data, src, f, dst, next_file, &next_row));
    ++next_file;
    ++out.files_moved;
    out.rows_moved += rows;
  }

  // The foreign keys remove the files' remaining source rows (and the
  // chords of removed plume shapes).
  QV_ASSIGN_OR_RETURN(Statement del,
                      c.prepare(fmt::format("DELETE FROM source_file WHERE layer_id = ? AND "
                                            "file_idx IN ({})",
                                            placeholders(files.size()))));
  QV_TRY(bind_layer_and_files(del, src, files));
  QV_TRY(del.run());
  return out;
}

CoreResult<SqliteStore::MovedFiles> SqliteStore::move_files(LayerId src, LayerId dst,
                                                            std::span<const uint32_t> file_idxs) {
  if (file_idxs.empty()) return MovedFiles{};
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin_large(c));
  QV_ASSIGN_OR_RETURN(MovedFiles out, move_files_in(c, src, dst, file_idxs));
  QV_TRY(tx.commit());
  return out;
}

CoreResult<uint64_t> delete_files_in(Connection& c, LayerId layer,
                                     std::span<const uint32_t> file_idxs) {
  if (file_idxs.empty()) return uint64_t{0};
  QV_TRY(check_packable(layer));
  QV_ASSIGN_OR_RETURN(const LayerKind kind, read_layer_kind(c, layer));
  const DataTable data = data_table_for(kind);

  std::vector<int64_t> ids;
  {
    QV_ASSIGN_OR_RETURN(Statement st,
                        c.prepare(fmt::format("SELECT idx FROM {} WHERE layer_id = ? AND "
                                              "file_idx IN ({})",
                                              table_name(data), placeholders(file_idxs.size()))));
    QV_TRY(bind_layer_and_files(st, layer, file_idxs));
    for (;;) {
      QV_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      QV_ASSIGN_OR_RETURN(const int64_t idx, st.col_i64(0));
      ids.push_back(pack_rowid(layer, static_cast<uint32_t>(idx & 0xFFFFFFFF)));
    }
  }

  QV_TRY(delete_index_ids(c, index_table_of(data), ids));

  QV_ASSIGN_OR_RETURN(Statement del,
                      c.prepare(fmt::format("DELETE FROM source_file WHERE layer_id = ? AND "
                                            "file_idx IN ({})",
                                            placeholders(file_idxs.size()))));
  QV_TRY(bind_layer_and_files(del, layer, file_idxs));
  QV_TRY(del.run());
  return static_cast<uint64_t>(ids.size());
}

CoreResult<uint64_t> SqliteStore::delete_files(LayerId layer, std::span<const uint32_t> file_idxs) {
  if (file_idxs.empty()) return uint64_t{0};
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin_large(c));
  QV_ASSIGN_OR_RETURN(const uint64_t rows, delete_files_in(c, layer, file_idxs));
  QV_TRY(tx.commit());
  return rows;
}

}  // namespace qv::storage

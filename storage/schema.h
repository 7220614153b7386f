// The project database's layout and the connection-level helpers that every
// writer and reader of the store shares: table names (reaching SQL text only
// through enums), row and file index allocation, packed spatial-index ids,
// the count and extent queries, the pragmas, and the schema with its
// migrations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/model.h"
#include "core/repo.h"
#include "core/result.h"
#include "storage/sqlite.h"

namespace qv::storage {

// ---------------------------------------------------------------------------
// Tables. Table and column names reach SQL text only through these enums;
// the text entry points refuse any other name with InvalidInput.

enum class DataTable : uint8_t { SensorPoint, WindSample, BoundaryFeature, Plume };
enum class IndexTable : uint8_t { Sensor, Wind, Boundary, Plume };

inline constexpr DataTable kAllDataTables[] = {DataTable::SensorPoint, DataTable::WindSample,
                                               DataTable::BoundaryFeature, DataTable::Plume};
inline constexpr IndexTable kAllIndexTables[] = {IndexTable::Sensor, IndexTable::Wind,
                                                 IndexTable::Boundary, IndexTable::Plume};

// "sensor_point", "wind_sample", "boundary_feature", "plume".
std::string_view table_name(DataTable t);
// "sensor_rtree", "wind_rtree", "boundary_rtree", "plume_rtree".
std::string_view table_name(IndexTable t);
CoreResult<DataTable> parse_data_table(std::string_view name);
CoreResult<IndexTable> parse_index_table(std::string_view name);
// Leak layers keep their points in the sensor tables.
DataTable data_table_for(LayerKind kind);
IndexTable index_table_for(LayerKind kind);
// The spatial index that belongs to a data table.
IndexTable index_table_of(DataTable t);

// ---------------------------------------------------------------------------
// Row indices and packed spatial-index ids: (layer id << 32) | idx, so each
// layer owns the id range [layer << 32, (layer + 1) << 32).

inline constexpr int32_t kSchemaVersion = 2;

// InvalidInput "layer id {} out of range for rowid packing" outside
// 0..kMaxPackableLayerId.
CoreStatus check_packable(LayerId layer);
// Unchecked; callers pass layer ids the layer table issued.
constexpr int64_t pack_rowid(LayerId layer, uint32_t idx) {
  return static_cast<int64_t>((static_cast<uint64_t>(layer.value) << 32) | idx);
}
constexpr uint32_t unpack_idx(int64_t id) {
  return static_cast<uint32_t>(id & 0xFFFFFFFF);
}
// A layer's ids, both ends included: "id >= low AND id <= last". (One past
// the last id of layer 2147483647 would be 2^63, which no 64-bit signed
// integer holds.)
struct IdRange {
  int64_t low = 0;   // (layer << 32) | 0
  int64_t last = 0;  // (layer << 32) | 0xFFFFFFFF
};
// The layer's id range, after the range test.
CoreResult<IdRange> layer_id_range(LayerId layer);

// A stored idx is a 32-bit row index; the column is a 64-bit integer, so
// only a damaged or hand-edited file holds one outside 0..4294967295. Every
// reader that hands rows out by their index refuses such a row with
// Storage row_numbers_out_of_range(op, layer, idx):
// "{op}: layer {} has row numbers out of range ({idx} is one); the project
// file may be damaged".
CoreError row_numbers_out_of_range(std::string_view op, LayerId layer, int64_t idx);
// The idx as a row index, or that error.
CoreResult<uint32_t> row_index_of(std::string_view op, LayerId layer, int64_t idx);
// Storage "adding rows: layer {} has no row number left above 4294967295",
// for a writer whose next row would need a number past the last one.
CoreError no_row_number_left(LayerId layer);

// One more than the layer's largest idx in the table, 0 for none. The
// largest is read as the full 64-bit value: a layer whose rows reach past
// the row index range (or lie all below -1) gets row_numbers_out_of_range
// with the operation "adding rows", and one whose largest is the last row
// index gets no_row_number_left, rather than a number that wraps onto
// rows already there.
CoreResult<uint32_t> next_idx(Connection& conn, DataTable table, LayerId layer);
CoreResult<uint32_t> next_idx(Connection& conn, std::string_view table, LayerId layer);
// One more than the layer's largest file_idx, 1 for none.
CoreResult<uint32_t> next_file_idx_in(Connection& conn, LayerId layer);
// Wall-clock Unix epoch milliseconds; 0 before 1970. Every stored time of
// the store comes from it.
int64_t now_ms();
int64_t epoch_ms_at(std::chrono::system_clock::time_point t);
// The layer's rows in the table; no range test (an unknown id counts 0).
CoreResult<uint64_t> row_count(Connection& conn, DataTable table, LayerId layer);
CoreResult<uint64_t> row_count(Connection& conn, std::string_view table, LayerId layer);
// The layer's rows as its source files record them, the sum of their
// row_count: every writer changes a file's count in the transaction that
// changes its rows, so this equals row_count while reading a few file rows
// instead of every row of the layer. An unknown id counts 0.
CoreResult<uint64_t> stored_row_count(Connection& conn, LayerId layer);
// The layer's extent as its spatial index holds it (each side rounded
// outward to 32-bit floats); absent when the layer has no rows there.
CoreResult<std::optional<Bbox>> layer_bbox(Connection& conn, IndexTable table, LayerId layer);
CoreResult<std::optional<Bbox>> layer_bbox(Connection& conn, std::string_view table, LayerId layer);
// "INSERT INTO {} (id, min_lat, max_lat, min_lon, max_lon) VALUES (?,?,?,?,?)".
CoreResult<Statement> prepare_index_insert(Connection& conn, IndexTable table);
CoreResult<Statement> prepare_index_insert(Connection& conn, std::string_view table);
// The spatial index's ids within the range, in id order. An id range on the
// R*Tree itself visits every entry of every layer; its rowid shadow table
// ("<table>_rowid", keyed by id) finds them through its key instead.
CoreResult<std::vector<int64_t>> index_ids_in_range(Connection& conn, IndexTable table,
                                                    IdRange range);
// Deletes these ids from the spatial index, each found by its id.
CoreStatus delete_index_ids(Connection& conn, IndexTable table, std::span<const int64_t> ids);
// "?" followed by ",?" n - 1 times; n >= 1.
std::string placeholders(size_t n);

// A new layer row, visible, both times now: LayerNameConflict when the kind
// already has a layer of that name; InvalidInput when the database's CHECK
// refuses the kind. Inside a caller's transaction the layer appears with
// whatever the transaction writes next, or not at all.
CoreResult<LayerId> insert_layer(Connection& conn, std::string_view name, LayerKind kind);
// Whether the layer table holds the id.
CoreResult<bool> layer_exists(Connection& conn, LayerId id);

// The source_file statements of the one-file-one-transaction write: insert
// the file's row with row_count 0, and store the count after the rows.
struct NewSourceFile {
  std::string_view source_path;  // an algorithm tag for generated layers
  std::string_view display_name;
  std::optional<std::string_view> template_id;
  std::optional<std::string_view> column_mapping_json;
};
CoreStatus insert_source_file(Connection& conn, LayerId layer, uint32_t file_idx,
                              const NewSourceFile& file, int64_t ingest_ts_ms);
CoreStatus set_source_file_row_count(Connection& conn, LayerId layer, uint32_t file_idx,
                                     uint32_t row_count);

// Applies journal_mode WAL, synchronous NORMAL, foreign_keys ON,
// mmap_size 268435456 and temp_store MEMORY, in that order.
CoreStatus apply_pragmas(Connection& conn);

// Reads the stored schema version: 0 without a metadata table or entry;
// Storage when the text is not a decimal 32-bit signed integer.
CoreResult<int32_t> read_schema_version(Connection& conn);

// Brings the database on the connection to schema version 2, migrating
// older files and creating what is missing, and stores the version;
// SchemaVersionUnsupported for a newer file, before anything changes.
CoreStatus migrate_to_current(Connection& conn);

}  // namespace qv::storage

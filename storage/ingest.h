// IngestSink: the bulk row writer of every ingest and every analysis that
// writes a layer. It writes the rows of one source file into one layer (the
// data row and its spatial-index row) inside the caller's transaction, and
// keeps a columnar copy of point rows for the in-memory point store.
//
// One file is one transaction. The caller, holding SqliteStore::lock:
//   1. begins a Transaction on the guarded connection;
//   2. takes file_idx = next_file_idx_in(layer) and
//      first = next_idx(data_table_for(kind), layer);
//   3. insert_source_file(..., now_ms()) with row_count 0;
//   4. IngestSink::create(tx, layer, kind, file_idx, first), pushes the rows
//      in order and stops at the first failure (or a cancel request);
//   5. finish(), which writes a deferred spatial index and stores the
//      file's row_count, then tx.commit().
// Any failure before the commit drops the transaction, which rolls back:
// neither the source_file row nor any data or spatial-index row remains.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/model.h"
#include "core/repo.h"
#include "storage/extras_codec.h"
#include "storage/store.h"

namespace qv::storage {

// How a sink writes the rows' spatial-index entries. The entries are the
// same either way; the spatial order builds the tree from entries that lie
// near each other, so that the nodes an insert reads and splits are those
// the last one touched, which a large file's rows in their own order (a
// flight crossing the same ground again and again) are not.
enum class IndexOrder : uint8_t {
  AsPushed,  // each row's entry right after the row
  Spatial,   // every entry at the end (finish), along a space-filling curve
};

struct SinkOptions {
  IndexOrder index_order = IndexOrder::AsPushed;
  // Point layers: keep the rows as columns for the point store (finish).
  bool keep_columns = true;
  // The rows the caller will push, when it knows: room for their deferred
  // entries is made once.
  size_t expected_rows = 0;
};

class IngestSink {
 public:
  struct Finished {
    uint32_t count = 0;  // rows written
    // The rows written, for Sensor and Leaks sinks; absent for other kinds.
    std::optional<SensorColumns> columns;
  };

  // Prepares the kind's two inserts once for the whole file. Storage when a
  // statement cannot be prepared; InvalidInput when the layer id cannot be
  // packed into spatial-index ids.
  static CoreResult<IngestSink> create(Transaction& tx, LayerId layer, LayerKind kind,
                                       uint32_t file_idx, uint32_t first_idx,
                                       SinkOptions options = {});

  IngestSink(IngestSink&&) noexcept = default;
  IngestSink& operator=(IngestSink&&) = delete;
  IngestSink(const IngestSink&) = delete;
  IngestSink& operator=(const IngestSink&) = delete;

  // Dispatches on the sink's kind. InvalidInput "row variant does not match
  // layer kind {}" (the kind's variant name) for another row; nothing is
  // written then.
  CoreStatus push(const SinkRow& row);
  // As push, with a sensor row's extras already compressed: extras_frame is
  // one ExtrasCompressor frame of its extras text, or none for a row
  // without extras, and the row's own extras_json is not read. The stored
  // bytes are those push writes for the same text. Lets a reader thread
  // compress ahead of the writer; other rows ignore extras_frame.
  CoreStatus push_compressed(const SinkRow& row,
                             std::optional<std::span<const uint8_t>> extras_frame);
  // Each refuses a sink of another kind with InvalidInput "sink not
  // initialized for sensor" (wind, boundary, plume). A failed insert leaves
  // the next index and the count unchanged; the caller then rolls back.
  CoreStatus push_sensor(const SensorPoint& p);
  // As push_sensor with the extras given as stored (one ExtrasCompressor
  // frame, or a stored value copied from another row), or none; the row's
  // own extras_json is not read.
  CoreStatus push_sensor_compressed(const SensorPoint& p,
                                    std::optional<std::span<const uint8_t>> extras);
  CoreStatus push_wind(const WindSample& w);
  // Shapes keep the record's own box; plume statistics are not written.
  CoreStatus push_boundary(const BoundaryFeature& f);
  CoreStatus push_plume(const PlumeFeature& f);

  uint32_t count() const { return count_; }
  uint32_t next_idx() const { return next_idx_; }

  // Writes the spatial-index entries a Spatial sink kept, stores the rows
  // written as the file's row_count, in the sink's transaction so that the
  // count commits with the rows or not at all (the layer list reads the
  // counts instead of counting rows), and releases the statements and the
  // compression context. Storage when a write fails; the caller then rolls
  // back.
  CoreResult<Finished> finish() &&;

 private:
  // A deferred spatial-index entry (40 bytes).
  struct Entry {
    double min_lat, max_lat, min_lon, max_lon;
    uint32_t idx;
    uint32_t key;  // position along the curve, set by write_index
  };

  IngestSink(Connection& conn, LayerId layer, LayerKind kind, uint32_t file_idx, uint32_t first_idx,
             Statement data_insert, Statement index_insert, SinkOptions options);

  // The entries kept by a Spatial sink, along the curve.
  CoreStatus write_index();
  // The current row's entry: inserted now, or kept for write_index.
  CoreStatus index_row(double min_lat, double max_lat, double min_lon, double max_lon);
  CoreStatus insert_index_row(uint32_t idx, double min_lat, double max_lat, double min_lon,
                              double max_lon);
  // Storage no_row_number_left once the last row index is taken.
  CoreStatus room_for_row() const;
  // True when the row's variant belongs to the sink's kind.
  bool accepts(const SinkRow& row) const;
  CoreError variant_mismatch() const;
  // The sensor insert with the extras frame given.
  CoreStatus write_sensor(const SensorPoint& p, std::optional<std::span<const uint8_t>> extras);

  Connection* conn_;  // the transaction's connection
  LayerId layer_;
  LayerKind kind_;
  uint32_t file_idx_;
  uint32_t next_idx_;
  uint32_t count_ = 0;
  Statement data_insert_;
  Statement index_insert_;
  ExtrasCompressor compressor_;
  std::optional<SensorColumns> columns_;
  IndexOrder index_order_;
  std::vector<Entry> deferred_;
};

}  // namespace qv::storage

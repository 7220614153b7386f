// LayerRepo on SqliteStore: the layer table (names unique per kind, style,
// visibility, times) and deleting a layer with everything it holds.
#include <sqlite3.h>

#include <fmt/format.h>

#include "storage/snapshot.h"
#include "storage/store.h"

namespace qv::storage {

namespace {

// read_layer reads these columns by position, so the order must match it. Callers append their own
// WHERE or ORDER BY.
constexpr std::string_view kLayerSelect =
    "SELECT id, name, kind, visible, style_json, created_at_ms, updated_at_ms FROM layer";

CoreResult<Layer> read_layer(const Statement& st) {
  Layer l;
  QV_ASSIGN_OR_RETURN(const int64_t id, st.col_i64(0));
  l.id = LayerId(id);
  QV_ASSIGN_OR_RETURN(l.name, st.col_text(1));
  QV_ASSIGN_OR_RETURN(const std::string kind, st.col_text(2));
  // An unknown kind text is read as Sensor, so one such row does not make the whole list fail.
  // Moving or deleting files looks the kind up separately and returns an error instead.
  l.kind = parse_layer_kind(kind).value_or(LayerKind::Sensor);
  QV_ASSIGN_OR_RETURN(const int64_t visible, st.col_i64(3));
  l.visible = visible != 0;
  QV_ASSIGN_OR_RETURN(l.style_json, st.col_opt_text(4));
  QV_ASSIGN_OR_RETURN(l.created_at_ms, st.col_i64(5));
  QV_ASSIGN_OR_RETURN(l.updated_at_ms, st.col_i64(6));
  return l;
}

// A constraint of the table (a name taken); a commit turned back because
// the file was moved has a constraint code too, but is not one.
bool is_constraint(int rc) {
  // The low byte of an extended SQLite code is its primary code: a unique violation, 2067, gives
  // 19, which is SQLITE_CONSTRAINT. The commit-hook code 531 also gives 19, hence the second test.
  return (rc & 0xFF) == SQLITE_CONSTRAINT && rc != SQLITE_CONSTRAINT_COMMITHOOK;
}

// Changes only A to Z, so the result does not depend on the locale and the bytes of UTF-8 text
// pass through untouched.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Runs an UPDATE of one layer row; LayerNotFound when it matched none.
CoreStatus update_layer_row(Connection& c, Statement& st, LayerId id) {
  QV_TRY(st.run());
  // SQLite counts the rows an UPDATE matched even when the new values equal the old, so zero means
  // that the id does not exist.
  if (c.changes() == 0) return Err(CoreError::layer_not_found(id));
  return {};
}

}  // namespace

// Takes no lock itself; the caller must hold the connection. An empty table gives an empty list,
// and the first row that cannot be read fails the whole call.
CoreResult<std::vector<Layer>> read_layers(Connection& conn) {
  QV_ASSIGN_OR_RETURN(Statement st, conn.prepare(fmt::format("{} ORDER BY id", kLayerSelect)));
  std::vector<Layer> out;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(Layer l, read_layer(st));
    out.push_back(std::move(l));
  }
  return out;
}

CoreResult<std::vector<Layer>> SqliteStore::list_layers() {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  return read_layers(g.conn());
}

// A new layer starts visible, with equal creation and update times. The caller holds the
// connection, which keeps another insert from changing the row id read at the end.
CoreResult<LayerId> insert_layer(Connection& c, std::string_view name, LayerKind kind) {
  const int64_t now = now_ms();
  QV_ASSIGN_OR_RETURN(Statement st,
                      c.prepare("INSERT INTO layer (name, kind, visible, created_at_ms, "
                                "updated_at_ms) VALUES (?, ?, 1, ?, ?)"));
  QV_TRY(st.bind_all(name, layer_kind_text(kind), now, now));
  auto r = st.run();
  if (!r) {
    if (!is_constraint(st.last_rc())) return Err(std::move(r).error());
    const std::string& msg = r.error().inner()->message;
    // The code test above accepts any constraint, so the message text separates a refused kind
    // from a taken name. Lowercasing lets "CHECK constraint failed" match; a message without the
    // word is reported as a name conflict.
    if (ascii_lower(msg).find("check") != std::string::npos) {
      return Err(CoreError::invalid_input(
          fmt::format("layer kind {} rejected by DB CHECK constraint (schema migration needed): {}",
                      layer_kind_debug(kind), msg)));
    }
    return Err(CoreError::layer_name_conflict(kind, std::string(name)));
  }
  return LayerId(c.last_insert_rowid());
}

CoreResult<bool> layer_exists(Connection& c, LayerId id) {
  QV_ASSIGN_OR_RETURN(Statement st, c.prepare("SELECT 1 FROM layer WHERE id = ?"));
  QV_TRY(st.bind_all(id));
  return st.step();
}

CoreResult<LayerId> SqliteStore::create_layer(std::string_view name, LayerKind kind) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  return insert_layer(g.conn(), name, kind);
}

// Must run inside a transaction: a missing layer is noticed only at the last step, after index
// entries in its id range have been deleted.
CoreStatus delete_layer_in(Connection& c, LayerId id) {
  QV_ASSIGN_OR_RETURN(const IdRange range, layer_id_range(id));
  // Index entries carry only a packed id and a box, so they are found by the layer's id range.
  // Going through every index table avoids having to know the layer's kind.
  for (IndexTable t : kAllIndexTables) {
    QV_ASSIGN_OR_RETURN(const std::vector<int64_t> ids, index_ids_in_range(c, t, range));
    QV_TRY(delete_index_ids(c, t, ids));
  }
  QV_ASSIGN_OR_RETURN(Statement st, c.prepare("DELETE FROM layer WHERE id = ?"));
  QV_TRY(st.bind_all(id));
  QV_TRY(st.run());
  // Counts only the layer row, since SQLite leaves rows removed by foreign keys out of changes().
  // It refers to the latest statement, so nothing may run in between.
  if (c.changes() == 0) return Err(CoreError::layer_not_found(id));
  return {};
}

CoreStatus SqliteStore::delete_layer(LayerId id) {
  // Refuses an id that has no valid range before waiting for the lock or opening a transaction.
  QV_TRY(layer_id_range(id));
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  // One transaction: a failure part-way never leaves a live layer with its
  // spatial index already gone.
  QV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin_large(c));
  // On an error this returns without committing, and dropping tx rolls everything back.
  QV_TRY(delete_layer_in(c, id));
  return tx.commit();
}

// Runs the statement itself instead of using update_layer_row, because it has to turn a constraint
// failure into a name conflict. Unlike insert_layer it reports that as invalid input, with the
// name but no kind.
CoreStatus SqliteStore::rename_layer(LayerId id, std::string_view name) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  Connection& c = g.conn();
  QV_ASSIGN_OR_RETURN(Statement st,
                      c.prepare("UPDATE layer SET name = ?, updated_at_ms = ? WHERE id = ?"));
  QV_TRY(st.bind_all(name, now_ms(), id));
  auto r = st.run();
  if (!r) {
    if (is_constraint(st.last_rc())) {
      return Err(CoreError::invalid_input(fmt::format("layer name conflict: {}", name)));
    }
    return r;
  }
  if (c.changes() == 0) return Err(CoreError::layer_not_found(id));
  return {};
}

// The text is stored as given, without being parsed. The update time moves even if the style is
// the same as before.
CoreStatus SqliteStore::set_style_json(LayerId id, std::optional<std::string_view> style) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("UPDATE layer SET style_json = ?, updated_at_ms = ? WHERE id = ?"));
  QV_TRY(st.bind_all(style, now_ms(), id));
  return update_layer_row(g.conn(), st, id);
}

CoreStatus SqliteStore::set_visibility(LayerId id, bool visible) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(
      Statement st,
      g.conn().prepare("UPDATE layer SET visible = ?, updated_at_ms = ? WHERE id = ?"));
  QV_TRY(st.bind_all(visible, now_ms(), id));
  return update_layer_row(g.conn(), st, id);
}

CoreResult<Layer> SqliteStore::get_layer(LayerId id) {
  QV_ASSIGN_OR_RETURN(ConnectionGuard g, lock());
  QV_ASSIGN_OR_RETURN(Statement st, g.conn().prepare(fmt::format("{} WHERE id = ?", kLayerSelect)));
  QV_TRY(st.bind_all(id));
  QV_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return Err(CoreError::layer_not_found(id));
  // The row is read while the lock is still held; st is destroyed before g, so the statement is
  // gone when the connection is released.
  return read_layer(st);
}

}  // namespace qv::storage

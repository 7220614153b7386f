// A consistent copy of an open project's database, for support reports.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "core/repo.h"

namespace qv::storage {

class SqliteStore;

// Writes a complete, self-contained copy of the store's database (the
// write-ahead log's committed content included) to dest, an absolute path
// whose file must not exist yet. Holds the store's connection lock for the
// whole copy, so no writer of this process changes the database half-way;
// the copy passes SQLite's integrity check whenever the source does.
// Storage on any SQLite failure (dest is then removed).
CoreStatus backup_database_locked(SqliteStore& store, const std::filesystem::path& dest);

}  // namespace qv::storage

// The long write's begin and commit around the project guard.
#include "app/commands/long_write.h"

#include <utility>

#include "storage/store.h"

namespace qv::app::commands {

AppResult<LongWrite> LongWrite::begin(const LongWriteTurn&, const ProjectGuard& guard) {
  QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
  QV_ASSIGN_OR_RETURN(storage::Writer writer, storage::Writer::begin(project->store()));
  return LongWrite(std::move(writer), project->serial());
}

AppResult<LongWrite> LongWrite::begin_in(AppState& state, const LongWriteTurn& turn,
                                         uint64_t serial) {
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_TRY(guard.same_project(serial));
  return begin(turn, guard);
}

AppResult<LongWrite::Committed> LongWrite::commit(AppState& state,
                                                  std::span<const LayerId> changed) {
  QV_TRY(writer_->flush());
  std::optional<tiles::PoisonGuard> committing(state.committing());
  // What the point store held before the commit: a column load that ends
  // between the commit and the marks below may have read the new rows, and
  // its entry must not be taken for the old one.
  struct Before {
    std::shared_ptr<const SensorColumns> columns;
    CacheTicket ticket;
  };
  std::vector<Before> before;
  {
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    QV_TRY(guard.same_project(serial_));
    for (const LayerId layer : changed) {
      before.push_back(Before{state.point_store_get(layer), state.point_store_ticket(layer)});
    }
  }
  QV_TRY(writer_->commit());
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  committing.reset();
  Committed done{std::move(guard), {}};
  for (size_t i = 0; i < changed.size(); ++i) {
    const bool unmarked = state.point_store_ticket(changed[i]) == before[i].ticket;
    RowsChange change = done.guard.rows_changed(changed[i]);
    change.before = unmarked ? std::move(before[i].columns) : nullptr;
    done.changes.push_back(std::move(change));
  }
  return done;
}

}  // namespace qv::app::commands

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

AppResult<ProjectGuard> LongWrite::commit(AppState& state) {
  QV_TRY(writer_->flush());
  QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
  QV_TRY(guard.same_project(serial_));
  QV_TRY(writer_->commit());
  return guard;
}

}  // namespace qv::app::commands

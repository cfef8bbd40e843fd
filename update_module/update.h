// What a start does around the update procedure: the locks of the application folder and,
// when a pending update may be applied, the copy of every staged entry beside the installed
// tree before any of it is swapped in (docs/updates.md). The procedure in delvarine.cpp calls
// these at its lines; each returns false with the interpreter's exception set.
#pragma once

#include "runtime.h"

namespace delvarine {
namespace update {

// The start with nothing pending (docs/updates.md, "An idle start"): when the version file
// holds exactly the idle record of a plain version, the instances lock is held shared, the file
// still holds those bytes and no work folder is left, `idle` is set and `record` is the record;
// no other lock is taken and nothing is written. Otherwise `idle` is false, no lock is held and
// the whole procedure follows. False only with the interpreter's exception set.
bool Idle(bool& idle, Ref& record);
// Takes the locks; never fails: what could not be had is remembered.
void Hold();
// Whether this start applies the pending update `record`; an error when no lock file can be
// made in a folder and so nothing can be applied safely.
bool MayApply(PyObject* record, bool& apply);
// Refuses a staging folder that is a link, before it is listed.
bool CheckStaging(PyObject* staging);
// The two phases of the walk over the staged names: copy, then swap.
enum class Phase { kCopy, kSwap };
bool Begin(Phase phase, PyObject* names);
bool End();
bool Say(PyObject* const* texts, int count);  // one printed line, in the copy phase only
bool IsFolder(PyObject* path, bool& folder);
bool Exists(PyObject* path);  // as os.path.lexists: never an error
// `name` is the staged entry's name, the last part of both paths.
bool Remove(PyObject* name, PyObject* destination);
bool Copy(PyObject* name, PyObject* source, PyObject* destination);
// Writes the record unless it is in place; nothing when the update was deferred.
bool Commit(PyObject* record);
// The end of the import, successful or not: undoes a failed apply, releases the locks. It
// leaves a pending exception as it is.
void Finish(bool succeeded);

}  // namespace update
}  // namespace delvarine

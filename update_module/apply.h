// The application of a staged update, as zolvane_stage/apply.py does it (docs/updates.md,
// "Applying an update"): every staged entry copied beside the installed tree, then swapped
// in; undone when the import fails before the record is written. The procedure in
// delvarine.cpp calls these at its lines; each returns false with the interpreter's exception
// set.
#pragma once

#include "platform/Files.h"
#include "runtime.h"

namespace delvarine {
namespace locks {
class Start;
}
namespace apply {

// Refuses a staging folder that is a link, before it is listed.
bool CheckStaging(PyObject* staging);
bool IsFolder(PyObject* path, bool& folder);
bool Exists(PyObject* path);  // as os.path.lexists: never an error

// The two phases of the walk over the staged names: copy, then swap.
enum class Phase { kCopy, kSwap };

class Update {
 public:
  Update() = default;
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  // Makes this the application of the pending update `record`, in the work folder `work`,
  // under the mutex of `locks`.
  bool Prepare(PyObject* record, PyObject* work, const files::Path& workPath, locks::Start& locks);
  bool active() const { return active_; }

  // Starts a phase; the copies are put on disk before the swap, which then holds the
  // instances lock exclusively. `proceed` false: another instance started while the copies
  // were made, and the update stays pending (this is then no longer active).
  bool Begin(Phase phase, PyObject* names, bool& proceed);
  bool End();
  bool Say(PyObject* const* texts, int count);  // one printed line, in the copy phase only
  // `name` is the staged entry's name, the last part of both paths.
  bool Remove(PyObject* name, PyObject* destination);
  bool Copy(PyObject* name, PyObject* source, PyObject* destination);
  // Writes the record unless it is in place.
  bool Commit(PyObject* record);
  // After a failed import: puts back what the swap phase moved, last move first, unless the
  // record already names the new tree.
  void Undo();

 private:
  struct Swap {
    files::Path destination;
    files::Path aside;   // where the installed entry went; empty when there was none
    files::Path copied;  // where the new entry came from; empty until it is in place
    bool placed = false;
  };

  bool FindRetired(PyObject* staged);
  bool MoveAfterDroppingInstalled(const files::Path& from, const files::Path& to,
                                  PyObject* shownFrom, PyObject* shownTo);

  bool active_ = false;
  locks::Start* locks_ = nullptr;
  Phase phase_ = Phase::kCopy;
  Ref record_;
  Ref work_;
  files::Path workPath_;
  Ref fresh_, old_;  // this process's folders in the work folder: the copies, and the entries
                     // they replace
  Ref retired_;      // the installed entries that the new version no longer has
  List<Swap> swapped_;
  bool moving_ = false;
  bool committed_ = false;
};

}  // namespace apply
}  // namespace delvarine

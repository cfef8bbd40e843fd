// A start's locks, as zolvane_stage/locks.py takes them (docs/updates.md, "The locks" and "An
// idle start"): the idle check, then the mutex and the instances lock, and whether this start
// may apply the pending update.
#pragma once

#include "platform/Files.h"
#include "runtime.h"

namespace delvarine {
namespace locks {

class Start {
 public:
  // `instances` is this process's own open __instances__.lock, which it holds shared from
  // its first start until it ends.
  explicit Start(files::LockFile& instances) : instances_(instances) {}
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  // The start with nothing pending: when the version file holds exactly the idle record of a
  // plain version, the instances lock is held shared, the file still holds those bytes and no
  // work folder is left, `idle` is set and `record` is the record; no other lock is taken and
  // nothing is written. Otherwise `idle` is false, no lock is held and the whole procedure
  // follows. False only with the interpreter's exception set.
  bool Idle(bool& idle, Ref& record);
  // Takes the locks; never fails: what could not be had is remembered.
  void Hold();
  // Whether this start applies the pending update: only holding the mutex while no other
  // instance runs. An error when no lock file can be made in a folder and so nothing can be
  // applied safely.
  bool MayApply(bool& applies);
  // The record written by a start that applies nothing: unless the update was deferred or
  // the file holds it already, and only holding the mutex.
  bool Commit(PyObject* record);
  // The end of the import: the work folder an earlier start (or this one) left is removed
  // under the mutex, the exclusive hold becomes shared and the mutex is released.
  void Release();

  PyObject* work() const { return work_.get(); }  // "./update/work", or nullptr
  const files::Path& workPath() const { return workPath_; }

 private:
  files::LockFile& instances_;
  files::LockFile mutex_;
  Ref work_;
  files::Path workPath_;
  bool sole_ = false;
  bool deferred_ = false;
  files::Error lockError_;
  PyObject* lockPath_ = nullptr;  // borrowed: a constant
};

}  // namespace locks
}  // namespace delvarine

// The failure record, update/last-failure.txt, as zolvane_stage/failure.py writes it: the
// newest failure of an update, so that none is silent in an application without a console.
#pragma once

#include "runtime.h"

namespace delvarine {
namespace failure {

// Keeps the interpreter's current exception as the newest failure, with the version of
// `record` (the pending record this start read, or nullptr); the exception stays set. A
// folder that cannot take it keeps none.
void Record(PyObject* record);
// Removes the record: an update applied.
void Clear();

}  // namespace failure
}  // namespace delvarine

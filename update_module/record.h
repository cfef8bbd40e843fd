// The version record, as zolvane_stage/record.py reads and replaces it (docs/updates.md,
// "The record"). Each returns false with the interpreter's exception set.
#pragma once

#include "Text.h"
#include "runtime.h"

namespace delvarine {
namespace record {

// Whether the version file already holds exactly the record's bytes: then nothing is
// written, so that a folder its user cannot write still starts.
bool Holds(PyObject* record, bool& holds);
// A temporary file of this process's own, created where no file or link was, flushed, then
// renamed over the version file. Temporary files that crashed writers left go first.
bool Replace(PyObject* record);
// Replace, then the folder's entries put on disk.
bool Write(PyObject* record);
// The version of the idle record of a plain version: the bytes {"version": "V", "need_copy":
// false} with V printable ASCII without a quote or a backslash, which json reads as that
// record and writes back as these very bytes. False for any other bytes, with no exception.
bool IdleVersion(const Bytes& bytes, Bytes& version);
// A new {"version": version, "need_copy": False}, nullptr with the exception set.
PyObject* IdleRecord(const Bytes& version);

}  // namespace record
}  // namespace delvarine

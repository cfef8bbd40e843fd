// The update module's names for the shared text and list types: text of one character type
// (bytes, or the platform's wide characters), and lists of values.
#pragma once

#include "support/Text.h"

namespace delvarine {

using support::BasicText;
using support::List;
using Bytes = BasicText<char>;

}  // namespace delvarine

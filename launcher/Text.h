// The launcher's names for the shared text and list types: wide text, as the Windows API
// takes it, and lists of it.
#pragma once

#include "support/Text.h"

namespace zolvane {

using Text = support::BasicText<wchar_t>;
using TextList = support::List<Text>;

}  // namespace zolvane

// The bootstrap script: launcher/bootstrap.py, embedded at build time (Bootstrap.cpp, made
// by embed_bootstrap.py).
#pragma once

namespace zolvane {

extern const char kBootstrapScript[];

}  // namespace zolvane

# The Windows launcher (and the stand-ins its tests need) is a second CMake build of the
# same sources with the MinGW-w64 toolchain, run as a step of this one.
include(ExternalProject)
find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
if(MINGW_CXX)
  set(ZOLVANE_WINDOWS_BINARY_DIR "${CMAKE_BINARY_DIR}/windows")
  ExternalProject_Add(windows
    SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    BINARY_DIR "${ZOLVANE_WINDOWS_BINARY_DIR}"
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
      "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
      "-DZOLVANE_DIST_ROOT=${ZOLVANE_DIST_ROOT}"
      # A CPython 3.8 for Windows, when one is at hand, lets it build delvarine.cp38-win_amd64.pyd.
      "-DZOLVANE_WINDOWS_PYTHON38=${ZOLVANE_WINDOWS_PYTHON38}"
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  set(ZOLVANE_WINDOWS_BUILD ON)
else()
  message(STATUS "MinGW-w64 not found: the Windows launcher is not built")
  set(ZOLVANE_WINDOWS_BUILD OFF)
endif()

# The real Windows runtime folder the Wine tests, the sample and the benchmarks run on.
if(ZOLVANE_WINDOWS_PYTHON38)
  set(ZOLVANE_WINDOWS_RUNTIME "${CMAKE_BINARY_DIR}/windows-runtime")
  add_custom_command(OUTPUT "${ZOLVANE_WINDOWS_RUNTIME}/python38._pth"
    COMMAND "${PYTHON38_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/scripts/windows_runtime.py"
            --windows-python "${ZOLVANE_WINDOWS_PYTHON38}" --stdlib "${PYTHON38_PREFIX}/lib/python3.8"
            "${ZOLVANE_WINDOWS_RUNTIME}"
    # The script takes the packaging tool's lists of what a runtime holds.
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/windows_runtime.py" "${CMAKE_SOURCE_DIR}/pack/zolvane_pack/bytecode.py"
            "${CMAKE_SOURCE_DIR}/pack/zolvane_pack/runtime.py"
    COMMENT "Laying out the Windows runtime folder in ${ZOLVANE_WINDOWS_RUNTIME}")
  add_custom_target(windows_runtime ALL DEPENDS "${ZOLVANE_WINDOWS_RUNTIME}/python38._pth")
else()
  message(STATUS "ZOLVANE_WINDOWS_PYTHON38 not set: no Windows update module, no real-runtime tests")
endif()

# One way to register a Python test: zolvane_python_test() runs unittest modules of a folder
# with one environment for all (every artifact path a test may need, the repository root and
# pack/ on PYTHONPATH, so that a test imports testing, zolvane_pack and zolvane_stage,
# no bytecode written into the source tree) and a timeout.
#
#   zolvane_python_test(NAME name FOLDER folder MODULES module... [LABELS label...]
#                       [NEEDS windows_build|windows_python38...] [PYTHON interpreter]
#                       [ENV KEY=VALUE...])
#
# FOLDER is relative to the source root and is the working directory; MODULES are given to
# `python -m testing.run` (a module, or module.Class), whose status tells CTest what was
# skipped. PYTHON defaults to CPython 3.8. ENV sets variables beyond the common ones, or
# replaces one of them. A test that NEEDS what this tree lacks is registered all the same,
# and reports as skipped (under CI=true, as failed), saying what is missing:
#   windows_build     MinGW-w64, hence the Windows launcher, its stand-ins and Wine programs;
#   windows_python38  ZOLVANE_WINDOWS_PYTHON38, hence the Windows update module and runtime.
# Each directory that registers tests includes this file.

# The environment of every test. Evaluated when a test is registered, since some paths (the
# interpreters the update module's tests load it into) are found by later directories.
function(_zolvane_test_environment out)
  set(_windows "${ZOLVANE_DIST_ROOT}/windows")
  set(_stable_pyd "")
  if(ZOLVANE_WINDOWS_BUILD)
    set(_stable_pyd "${_windows}/delvarine.pyd")
  endif()
  set(${out}
    "PYTHONDONTWRITEBYTECODE=1"
    "PYTHONPATH=${PROJECT_SOURCE_DIR}:${PROJECT_SOURCE_DIR}/pack"
    "ZOLVANE_POSIX_LAUNCHER=${ZOLVANE_DIST}/zolvane"
    "ZOLVANE_POSIX_CONSOLE_LAUNCHER=${ZOLVANE_DIST}/zolvane-console"
    "ZOLVANE_POSIX_MODULE=$<TARGET_FILE:delvarine>"
    "ZOLVANE_POSIX_DIST=${ZOLVANE_DIST}"
    "ZOLVANE_PYTHON38_PREFIX=${PYTHON38_PREFIX}"
    "ZOLVANE_PYTHON313_EXECUTABLE=${ZOLVANE_PYTHON313_EXECUTABLE}"
    "ZOLVANE_CXX=${CMAKE_CXX_COMPILER}"
    "ZOLVANE_PACK_SOURCE=${PROJECT_SOURCE_DIR}/pack"
    "ZOLVANE_PACK_PROGRAMS=${ZOLVANE_WINDOWS_BINARY_DIR}/pack"
    "ZOLVANE_PACK_CACHE=${CMAKE_BINARY_DIR}/pack-cache"
    # What a test keeps for people to look at (a screenshot), named in its log.
    "ZOLVANE_TEST_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts"
    "ZOLVANE_WINDOWS_LAUNCHER=${_windows}/zolvane.exe"
    "ZOLVANE_WINDOWS_CONSOLE_LAUNCHER=${_windows}/zolvane-console.exe"
    "ZOLVANE_WINDOWS_MODULE=${_windows}/delvarine.cp38-win_amd64.pyd"
    "ZOLVANE_WINDOWS_STANDINS=${ZOLVANE_WINDOWS_BINARY_DIR}/tests/windows/standins"
    "ZOLVANE_WINDOWS_RUNTIME=${ZOLVANE_WINDOWS_RUNTIME}"
    "ZOLVANE_WINDOWS_PYTHON38=${ZOLVANE_WINDOWS_PYTHON38}"
    "DELVARINE_MODULE=$<TARGET_FILE:delvarine>"
    "DELVARINE_WINDOWS_MODULE=${_stable_pyd}"
    "DELVARINE_REFERENCE=${PROJECT_SOURCE_DIR}/update_module/delvarine.py"
    "DELVARINE_STAGE=${PROJECT_SOURCE_DIR}/pack/zolvane_stage"
    PARENT_SCOPE)
endfunction()

# A group fails after 120 s, so that a hung test says so soon, but for the slow ones below:
# about six times the longest each took in five full runs on a 15-core machine (ctest -j4),
# since CI may have two cores, some four times slower for what is bound by the processor
# (Wine, memcheck). A group that takes more than 20 s here belongs in the list.
set(_ZOLVANE_SLOW_TESTS
  windows_real_update_safety=660          # 103 s
  windows_real_update_safety_stable=660   # 103 s
  delvarine_locks=540                     # 81 s
  pack_msi_under_wine=480                 # 71 s
  pack_whole_app_under_wine=480           # 85 s
  delvarine_module_memcheck=420           # 59 s
  pack_authenticode=240                   # 36 s
  pack_delivery_windows=240               # 33 s
  pack_cache=240                          # 32 s
  delvarine_procedure_memcheck=240        # 31 s
  pack_delivery=240                       # 31 s, with nginx and squid
  pack_tkinter_under_wine=180             # 25 s
  pack_real_packages=180                  # 25 s
  launcher_windows_wine=180               # 22 s
  powercut_power_cut=180                  # 21 s
  delvarine_memory_memcheck=180)          # 20 s

function(zolvane_python_test)
  cmake_parse_arguments(PARSE_ARGV 0 _t "" "NAME;FOLDER;PYTHON" "MODULES;LABELS;NEEDS;ENV")
  if(NOT _t_NAME OR NOT _t_FOLDER OR NOT _t_MODULES)
    message(FATAL_ERROR "zolvane_python_test: NAME, FOLDER and MODULES are required")
  endif()
  if(NOT _t_PYTHON)
    set(_t_PYTHON "${PYTHON38_EXECUTABLE}")
  endif()
  set(_timeout 120)
  foreach(_slow ${_ZOLVANE_SLOW_TESTS})
    if(_slow MATCHES "^${_t_NAME}=([0-9]+)$")
      set(_timeout ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(_skip 77)
  set(_missing "")
  foreach(_need ${_t_NEEDS})
    if(_need STREQUAL "windows_build")
      if(NOT ZOLVANE_WINDOWS_BUILD)
        list(APPEND _missing "MinGW-w64 (the Windows cross build)")
      endif()
    elseif(_need STREQUAL "windows_python38")
      if(NOT ZOLVANE_WINDOWS_PYTHON38)
        list(APPEND _missing "ZOLVANE_WINDOWS_PYTHON38 (a CPython 3.8 for Windows)")
      endif()
    else()
      message(FATAL_ERROR "zolvane_python_test(${_t_NAME}): unknown NEEDS ${_need}")
    endif()
  endforeach()

  # testing.run gives 77 for a group that skipped for a missing prerequisite, and under CI=true
  # fails one instead (see testing/prerequisites.py).
  if(_missing)
    list(JOIN _missing " and " _what)
    add_test(NAME ${_t_NAME} COMMAND "${PYTHON38_EXECUTABLE}" -m testing.run --missing "${_what}")
  else()
    add_test(NAME ${_t_NAME} COMMAND "${_t_PYTHON}" -m testing.run ${_t_MODULES}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/${_t_FOLDER}")
  endif()

  _zolvane_test_environment(_env)
  foreach(_setting ${_t_ENV})
    string(REGEX REPLACE "=.*" "" _key "${_setting}")
    list(FILTER _env EXCLUDE REGEX "^${_key}=")
    list(APPEND _env "${_setting}")
  endforeach()
  set_tests_properties(${_t_NAME} PROPERTIES LABELS "${_t_LABELS}" TIMEOUT ${_timeout}
    ENVIRONMENT "${_env}" SKIP_RETURN_CODE ${_skip})
endfunction()

# Every test_*.py of a folder matching GLOB, each its own test named PREFIX_<the rest of
# its file name>; the other arguments go to zolvane_python_test().
function(zolvane_python_tests prefix folder glob)
  file(GLOB _files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/${glob}")
  foreach(_file ${_files})
    get_filename_component(_module "${_file}" NAME_WE)
    string(REGEX REPLACE "^test_" "" _name "${_module}")
    zolvane_python_test(NAME ${prefix}_${_name} FOLDER ${folder} MODULES ${_module} ${ARGN})
  endforeach()
endfunction()

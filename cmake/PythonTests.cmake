# One way to register a Python test: zolvane_python_test() runs unittest modules of a folder
# with one environment for all (every artifact path a test may need, the repository root and
# pack/ on PYTHONPATH, so that a test imports testing, zolvane_pack and zolvane_stage,
# no bytecode written into the source tree) and one timeout.
#
#   zolvane_python_test(NAME name FOLDER folder MODULES module... [LABELS label...]
#                       [NEEDS windows_build|windows_python38...] [PYTHON interpreter]
#                       [ENV KEY=VALUE...] [MEMCHECK])
#
# FOLDER is relative to the source root and is the working directory; MODULES are given to
# `python -m unittest -v` (a module, or module.Class). PYTHON defaults to CPython 3.8. ENV sets
# variables beyond the common ones, or replaces one of them. A test that NEEDS what this tree
# lacks is registered all the same, and reports as skipped, saying what is missing:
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

function(zolvane_python_test)
  cmake_parse_arguments(PARSE_ARGV 0 _t "MEMCHECK" "NAME;FOLDER;PYTHON" "MODULES;LABELS;NEEDS;ENV")
  if(NOT _t_NAME OR NOT _t_FOLDER OR NOT _t_MODULES)
    message(FATAL_ERROR "zolvane_python_test: NAME, FOLDER and MODULES are required")
  endif()
  if(NOT _t_PYTHON)
    set(_t_PYTHON "${PYTHON38_EXECUTABLE}")
  endif()
  # Every test gets the time a slow machine needs for the longest of them (a pack test that
  # builds and starts applications under Wine). Runs under valgrind's memcheck are the one
  # exception: every process that loads the module runs many times slower there.
  set(_timeout 1200)
  if(_t_MEMCHECK)
    set(_timeout 1800)
  endif()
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

  if(_missing)
    list(JOIN _missing " and " _what)
    add_test(NAME ${_t_NAME} COMMAND "${PYTHON38_EXECUTABLE}" -c
      "print('skipped: needs ${_what}, which this build tree lacks')\nraise SystemExit(${_skip})")
  else()
    add_test(NAME ${_t_NAME} COMMAND "${_t_PYTHON}" -m unittest -v ${_t_MODULES}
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

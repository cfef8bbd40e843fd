# A 64-bit CPython 3.8 for Windows (an installation, or an unpacked copy holding include/,
# libs/ and the DLLs): the Windows update module is built against it, and the tests run
# both Windows deliverables on it under Wine. Taken from the environment variable of the
# same name when not given to CMake.
set(ZOLVANE_WINDOWS_PYTHON38 "$ENV{ZOLVANE_WINDOWS_PYTHON38}" CACHE PATH
    "Folder of a 64-bit CPython 3.8 for Windows (include/, libs/python38.lib and python3.lib, python38.dll)")
if(ZOLVANE_WINDOWS_PYTHON38)
  get_filename_component(ZOLVANE_WINDOWS_PYTHON38 "${ZOLVANE_WINDOWS_PYTHON38}" ABSOLUTE)
  foreach(_file include/Python.h libs/python38.lib libs/python3.lib python3.dll python38.dll)
    if(NOT EXISTS "${ZOLVANE_WINDOWS_PYTHON38}/${_file}")
      message(FATAL_ERROR "ZOLVANE_WINDOWS_PYTHON38: missing ${ZOLVANE_WINDOWS_PYTHON38}/${_file}")
    endif()
  endforeach()
endif()

# Fails when a test seam reaches the product. Under src/:
# - `x_test_seam.h` is included only by `x_test_seam.cpp` beside it, which defines the seam;
# - `x_internal.h` (what a seam needs of `x.cpp`'s state) only by `x.cpp`, `x_part.cpp`, that seam's
#   header and its source, in the same folder.
# And the shipped binaries (SHIPPED_LIBRARY, SHIPPED_CALLS_LIBRARY, SHIPPED_PROGRAM, built already)
# define no `TestSeam` symbol: the seams' sources are built into a library of their own that only the
# tests and benchmarks link.
file(GLOB_RECURSE _files ${SOURCE_ROOT}/src/*.cpp ${SOURCE_ROOT}/src/*.h)
set(_found "")
foreach(_file IN LISTS _files)
  file(STRINGS ${_file} _lines REGEX "^#include \"[^\"]*_(test_seam|internal)\\.h\"")
  file(RELATIVE_PATH _relative ${SOURCE_ROOT}/src ${_file})
  string(REGEX REPLACE "\\.(cpp|h)$" "" _stem "${_relative}")
  get_filename_component(_extension ${_file} LAST_EXT)
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^#include \"([^\"]*)_(test_seam|internal)\\.h\".*" "\\1" _owner "${_line}")
    if(_line MATCHES "_test_seam\\.h\"")
      set(_allowed _extension STREQUAL ".cpp" AND _stem STREQUAL "${_owner}_test_seam")
    else()
      set(_allowed _stem STREQUAL _owner OR _stem MATCHES "^${_owner}_")
    endif()
    if(NOT (${_allowed}))
      list(APPEND _found "src/${_relative}: ${_line}")
    endif()
  endforeach()
endforeach()
if(_found)
  list(JOIN _found "\n" _text)
  message(FATAL_ERROR "test seams included by the product:\n${_text}")
endif()

find_program(_nm NAMES nm REQUIRED)
find_program(_grep NAMES grep REQUIRED)
foreach(_binary IN ITEMS ${SHIPPED_LIBRARY} ${SHIPPED_CALLS_LIBRARY} ${SHIPPED_PROGRAM})
  if(NOT EXISTS ${_binary})
    message(FATAL_ERROR "${_binary} is not built: build everything first")
  endif()
  execute_process(COMMAND ${_nm} -C --defined-only ${_binary}
    COMMAND ${_grep} TestSeam
    OUTPUT_VARIABLE _seams RESULTS_VARIABLE _statuses)
  list(GET _statuses 0 _nm_status)
  if(NOT _nm_status EQUAL 0)
    message(FATAL_ERROR "nm could not read ${_binary}")
  endif()
  if(_seams)
    message(FATAL_ERROR "test seams in the shipped ${_binary}:\n${_seams}")
  endif()
endforeach()

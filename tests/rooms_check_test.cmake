# SPDX-License-Identifier: MIT
# The rooms check (cmake/rooms.cmake) on tests/fixtures/rooms: it rejects the
# include of a later room, the include of no room and a file outside the
# rooms, and names none of the allowed includes.
#   cmake -DVF_SOURCE_DIR=DIR -P tests/rooms_check_test.cmake
set(fixture ${VF_SOURCE_DIR}/tests/fixtures/rooms)
execute_process(COMMAND ${CMAKE_COMMAND} -DVF_ROOMS_ROOT=${fixture} -DVF_ROOMS_FOLDER=host "-DVF_ROOMS=base;files"
  -P ${VF_SOURCE_DIR}/cmake/rooms.cmake RESULT_VARIABLE result ERROR_VARIABLE out OUTPUT_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the room order:\n${out}")
endif()
foreach(expected
    "host/base/low.cpp (room base) includes host/files/high.h (room files, after it)"
    "host/base/low.cpp includes host/flat.h, which is in no room"
    "host/stray.cpp is in no room")
  string(FIND "${out}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "missing \"${expected}\" in:\n${out}")
  endif()
endforeach()
foreach(allowed "high.cpp" "host/base/low.h,")
  string(FIND "${out}" "${allowed}" at)
  if(NOT at LESS 0)
    message(FATAL_ERROR "an allowed include is reported (${allowed}):\n${out}")
  endif()
endforeach()

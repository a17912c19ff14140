# SPDX-License-Identifier: MIT
# The rooms of a layer's folder (docs/architecture.md): sub-folders in an
# order, lowest first, where a room's files include the headers of their own
# room and of the rooms before it only. Included by layers.cmake; also runs
# as a script on any tree (tests/CMakeLists.txt checks it on a fixture):
#   cmake -DVF_ROOMS_ROOT=DIR -DVF_ROOMS_FOLDER=host -DVF_ROOMS="a;b" -P cmake/rooms.cmake

# vf_check_rooms(ROOT FOLDER ROOM...): fails the configuration when a file of
# ROOT/FOLDER/<room>/ includes "FOLDER/<other>/..." of a room after its own
# or of no room, or when a source or header lies in ROOT/FOLDER outside the
# rooms.
function(vf_check_rooms root folder)
  set(rooms ${ARGN})
  set(errors)
  list(JOIN rooms " < " order)
  file(GLOB stray LIST_DIRECTORIES false RELATIVE ${root}
    ${root}/${folder}/*.h ${root}/${folder}/*.cpp ${root}/${folder}/*.c ${root}/${folder}/*.in)
  foreach(file ${stray})
    list(APPEND errors "${file} is in no room (rooms: ${order})")
  endforeach()
  foreach(room ${rooms})
    list(FIND rooms ${room} rank)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root}
      ${root}/${folder}/${room}/*.h ${root}/${folder}/${room}/*.cpp ${root}/${folder}/${room}/*.c
      ${root}/${folder}/${room}/*.in)
    foreach(file ${files})
      file(STRINGS ${root}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"${folder}/")
      foreach(line ${includes})
        string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
        string(REGEX MATCH "^${folder}/([^/]+)/" in_room "${header}")
        set(other ${CMAKE_MATCH_1})
        list(FIND rooms "${other}" other_rank)
        if(NOT in_room OR other_rank LESS 0)
          list(APPEND errors "${file} includes ${header}, which is in no room")
        elseif(other_rank GREATER rank)
          list(APPEND errors "${file} (room ${room}) includes ${header} (room ${other}, after it)")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Rooms of ${folder}/:\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vf_check_rooms(${VF_ROOMS_ROOT} ${VF_ROOMS_FOLDER} ${VF_ROOMS})
endif()

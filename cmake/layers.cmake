# SPDX-License-Identifier: MIT
# The layers and what the build enforces about them (docs/architecture.md).
#
# The source root is on no include path. Each source folder's headers are
# reached through a folder of links in the build tree, include/<dir>/<dir>/...,
# which only that folder's library target puts on its public include path; a
# target therefore reaches a folder's headers only by linking its library (or
# one above it, which links it in turn), and including a header of a layer
# above fails to compile. Test helper headers (test_*.h, *_test_support.h)
# are linked into a folder of their own, include/<dir>-test/<dir>/..., reached
# only through the folder's test-support target, which vf_check_layers() keeps
# away from every target that is not a test.

# Lowest first; a target may link targets of its own layer and those below.
set(VF_LAYERS host support state plugin tools tests)
set(VF_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
option(VF_CHECK_HEADERS "Compile every header on its own against its layer" ON)
set(VF_TEST_HELPER_REGEX "(^|/)(test_[^/]*|[^/]*_test_support)\\.h$")
include(${CMAKE_CURRENT_LIST_DIR}/rooms.cmake)

# Makes ROOT/<name> a link to SOURCE/<name> for every name in NAMES, and
# drops the links under ROOT that are no longer wanted.
function(_vf_link_headers source root)
  set(names ${ARGN})
  file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  foreach(name ${present})
    if(IS_SYMLINK ${root}/${name} AND NOT name IN_LIST names)
      file(REMOVE ${root}/${name})
    endif()
  endforeach()
  foreach(name ${names})
    get_filename_component(folder ${root}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${source}/${name} ${root}/${name} SYMBOLIC)
  endforeach()
endfunction()

function(_vf_layer_rank layer out)
  list(FIND VF_LAYERS ${layer} rank)
  if(rank LESS 0)
    message(FATAL_ERROR "unknown layer '${layer}' (layers: ${VF_LAYERS})")
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# vf_layer(TARGET LAYER [FOLDER DIR] [TEST_SUPPORT T...] [NO_TEST_SUPPORT]):
# TARGET is the library of the source folder DIR (LAYER unless given), which
# belongs to LAYER. Its public include path gets the folder's headers, as
# "DIR/name.h" (the layers below come through what it links), and, when tests
# are built, the target vf_<DIR>_test_support gets the folder's test helper
# headers and links TARGET, GoogleTest and T... (the test-support targets of
# lower layers whose helpers these helpers use). NO_TEST_SUPPORT: no such
# target. A second library of the same folder calls vf_layer too: it gets the
# include path, and the first one keeps the test support.
function(vf_layer target layer)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NO_TEST_SUPPORT" "FOLDER" "TEST_SUPPORT")
  _vf_layer_rank(${layer} rank)
  set(dir ${layer})
  if(arg_FOLDER)
    set(dir ${arg_FOLDER})
  endif()
  set_property(TARGET ${target} PROPERTY VF_LAYER ${layer})
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${VF_INCLUDE_ROOT}/${dir}>)
  # A further library of the same folder gets the include path only.
  get_property(done GLOBAL PROPERTY VF_FOLDER_${dir})
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY VF_FOLDER_${dir} ${target})

  set(source ${PROJECT_SOURCE_DIR}/${dir})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*.h)
  set(helpers ${headers})
  list(FILTER headers EXCLUDE REGEX "${VF_TEST_HELPER_REGEX}")
  list(FILTER helpers INCLUDE REGEX "${VF_TEST_HELPER_REGEX}")
  list(TRANSFORM headers PREPEND ${dir}/)
  list(TRANSFORM helpers PREPEND ${dir}/)
  _vf_link_headers(${PROJECT_SOURCE_DIR} ${VF_INCLUDE_ROOT}/${dir} ${headers})
  _vf_link_headers(${PROJECT_SOURCE_DIR} ${VF_INCLUDE_ROOT}/${dir}-test ${helpers})
  if(VF_CHECK_HEADERS)
    _vf_check_headers(vf_${dir}_header_check ${target} ${headers})
  endif()
  if(BUILD_TESTING AND NOT arg_NO_TEST_SUPPORT)
    set(support vf_${dir}_test_support)
    add_library(${support} INTERFACE)
    target_include_directories(${support} INTERFACE ${VF_INCLUDE_ROOT}/${dir}-test)
    target_link_libraries(${support} INTERFACE ${target} ${arg_TEST_SUPPORT} GTest::gmock GTest::gtest)
    set_target_properties(${support} PROPERTIES VF_LAYER ${layer} VF_TEST_SUPPORT ON)
    if(VF_CHECK_HEADERS)
      _vf_check_headers(vf_${dir}_test_header_check ${support} ${helpers})
    endif()
  endif()
endfunction()

# Compiles every header of HEADERS on its own, with what linking USING gives:
# a header that includes one of a layer above (or a test helper) fails here
# even when no source of its own layer includes it.
function(_vf_check_headers name using)
  set(sources)
  foreach(header ${ARGN})
    string(MAKE_C_IDENTIFIER ${header} stem)
    set(source ${PROJECT_BINARY_DIR}/header_check/${stem}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  if(sources)
    add_library(${name} OBJECT ${sources})
    target_link_libraries(${name} PRIVATE ${using})
  endif()
endfunction()

# vf_layer_target(TARGET LAYER): TARGET (a program, a module, a test) belongs
# to LAYER; vf_check_layers() checks what it links.
function(vf_layer_target target layer)
  _vf_layer_rank(${layer} rank)
  set_property(TARGET ${target} PROPERTY VF_LAYER ${layer})
endfunction()

# vf_test_target(TARGET LAYER): TARGET is a test of LAYER; only tests may link
# test-support targets.
function(vf_test_target target layer)
  vf_layer_target(${target} ${layer})
  set_property(TARGET ${target} PROPERTY VF_TEST ON)
endfunction()

function(_vf_collect_targets folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subfolders})
    _vf_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Fails the configuration when a target links a layer above its own, or when
# a target that is not a test links a test-support target.
function(vf_check_layers)
  _vf_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(errors)
  foreach(target ${targets})
    get_target_property(layer ${target} VF_LAYER)
    if(NOT layer)
      continue()
    endif()
    _vf_layer_rank(${layer} rank)
    get_target_property(is_test ${target} VF_TEST)
    get_target_property(is_support ${target} VF_TEST_SUPPORT)
    get_target_property(type ${target} TYPE)
    set(linked)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      list(APPEND linked ${direct})
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    list(APPEND linked ${interface})
    # Entries may be wrapped in generator expressions: take every name in them.
    string(REGEX MATCHALL "[A-Za-z0-9_.+:-]+" names "${linked}")
    list(REMOVE_DUPLICATES names)
    foreach(name ${names})
      if(NOT TARGET ${name})
        continue()
      endif()
      get_target_property(other_layer ${name} VF_LAYER)
      if(NOT other_layer)
        continue()
      endif()
      _vf_layer_rank(${other_layer} other_rank)
      if(other_rank GREATER rank)
        list(APPEND errors "${target} (layer ${layer}) links ${name} (layer ${other_layer}, above it)")
      endif()
      get_target_property(other_support ${name} VF_TEST_SUPPORT)
      if(other_support AND NOT is_test AND NOT is_support)
        list(APPEND errors "${target} is not a test but links the test support ${name}")
      endif()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Layering:\n  ${text}")
  endif()
endfunction()

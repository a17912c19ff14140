# SPDX-License-Identifier: MIT
# find_package(vfsupport): the imported target vfsupport::vfsupport, the C
# interface <ambrel/vfsupport.h> and the shared library, found relative to
# this file so that the installed tree can move.
get_filename_component(_vfsupport_prefix "${CMAKE_CURRENT_LIST_DIR}/@VF_CMAKE_TO_PREFIX@" ABSOLUTE)
if(NOT TARGET vfsupport::vfsupport)
  add_library(vfsupport::vfsupport SHARED IMPORTED)
  set_target_properties(vfsupport::vfsupport PROPERTIES
    IMPORTED_LOCATION "${_vfsupport_prefix}/@CMAKE_INSTALL_LIBDIR@/libvfsupport.so"
    IMPORTED_SONAME "libvfsupport.so.@VF_SOVERSION@"
    INTERFACE_INCLUDE_DIRECTORIES "${_vfsupport_prefix}/@CMAKE_INSTALL_INCLUDEDIR@")
endif()
if(NOT EXISTS "${_vfsupport_prefix}/@CMAKE_INSTALL_LIBDIR@/libvfsupport.so")
  set(vfsupport_FOUND FALSE)
  set(vfsupport_NOT_FOUND_MESSAGE "libvfsupport.so is missing under ${_vfsupport_prefix}")
endif()
unset(_vfsupport_prefix)

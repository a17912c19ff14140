# SPDX-License-Identifier: MIT
# Runs at install time (see vf_install_configured): writes TEMPLATE, its @name@
# references filled with the install-time directories, as DESTINATION/NAME
# under the prefix that "cmake --install" was given.
foreach(dir BINDIR LIBDIR LIBEXECDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${VF_${dir}}")
    set(CMAKE_INSTALL_FULL_${dir} "${VF_${dir}}")
  else()
    set(CMAKE_INSTALL_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${VF_${dir}}")
  endif()
endforeach()
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
set(includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
# For pkg-config: below ${prefix} where they are, so that a consumer that
# moves the prefix (--define-variable=prefix=...) moves them too.
foreach(dir LIBDIR INCLUDEDIR)
  string(TOLOWER "pc_${dir}" name)
  if(IS_ABSOLUTE "${VF_${dir}}")
    set(${name} "${VF_${dir}}")
  else()
    set(${name} "\${prefix}/${VF_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${VF_DESTINATION}")
  set(out "$ENV{DESTDIR}${VF_DESTINATION}/${VF_NAME}")
else()
  set(out "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VF_DESTINATION}/${VF_NAME}")
endif()
message(STATUS "Installing: ${out}")
configure_file("${VF_TEMPLATE}" "${out}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${out}")

# SPDX-License-Identifier: MIT
# The bundle Qazu.zinnet's resources: staged beside the module under the
# build tree's system root, and installed at the fixed path under DESTDIR.

find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)
file(GLOB QAZU_CATALOG_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/po/*.po)
set(QAZU_STAGED_FILES)
foreach(po ${QAZU_CATALOG_SOURCES})
  get_filename_component(lang ${po} NAME_WE)
  set(mo ${QAZU_STAGED_BUNDLE}/Resources/locale/${lang}/LC_MESSAGES/Qazu.mo)
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QAZU_STAGED_BUNDLE}/Resources/locale/${lang}/LC_MESSAGES
    COMMAND ${MSGFMT_EXECUTABLE} --check -o ${mo} ${po}
    DEPENDS ${po} VERBATIM)
  list(APPEND QAZU_STAGED_FILES ${mo})
endforeach()
foreach(resource Info.plist:Info.plist userCacheLocations.txt:Resources/userCacheLocations.txt)
  string(REPLACE ":" ";" pair ${resource})
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${QAZU_STAGED_BUNDLE}/${to}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/resources/${from} ${QAZU_STAGED_BUNDLE}/${to}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/${from} VERBATIM)
  list(APPEND QAZU_STAGED_FILES ${QAZU_STAGED_BUNDLE}/${to})
endforeach()
add_custom_target(qazu_bundle_resources ALL DEPENDS ${QAZU_STAGED_FILES})
add_dependencies(Qazu qazu_bundle_resources)

# Its RUNPATH: packaging/CMakeLists.txt.
install(TARGETS Qazu LIBRARY DESTINATION ${QAZU_BUNDLE_PATH})
install(FILES ${PROJECT_SOURCE_DIR}/resources/Info.plist DESTINATION ${QAZU_BUNDLE_PATH})
install(DIRECTORY ${QAZU_STAGED_BUNDLE}/Resources DESTINATION ${QAZU_BUNDLE_PATH})

# What `cmake --install` puts beside the programs for library users: the
# static libraries, their public headers under include/zoimage/ (each target's
# HEADERS file set), the CMake package and zoimage.pc. A header in a HEADERS
# set may include only headers of those sets: scripts/install_check.sh
# compiles every installed header by itself against the installed copy.
include(CMakePackageConfigHelpers)

# Dependencies first, as a linker meets them last.
set(ZO_LIBRARY_TARGETS zo_png zo_readpng zo_writepng zo_pngcomn zo_deflate zo_deflateengine
  zo_deflatecomn zo_image zo_runtime)
set(ZO_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zoimage)

install(TARGETS ${ZO_LIBRARY_TARGETS} EXPORT ZoimageTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoimage
  FILE_SET version DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoimage)
install(EXPORT ZoimageTargets NAMESPACE Zoimage:: DESTINATION ${ZO_PACKAGE_DIR})

configure_package_config_file(cmake/ZoimageConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZoimageConfig.cmake INSTALL_DESTINATION ${ZO_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZoimageConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZoimageConfig.cmake
  ${PROJECT_BINARY_DIR}/ZoimageConfigVersion.cmake DESTINATION ${ZO_PACKAGE_DIR})

# zoimage.pc finds the prefix from its own place, so that an install to
# another prefix (cmake --install --prefix) stays right.
file(RELATIVE_PATH ZO_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(ZO_PC_LIBS "")
foreach(target ${ZO_LIBRARY_TARGETS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    string(APPEND ZO_PC_LIBS " -l${target}")
  endif()
endforeach()
string(APPEND ZO_PC_LIBS " -pthread")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND ZO_PC_LIBS " -l${lib}")
endforeach()
string(STRIP "${ZO_PC_LIBS}" ZO_PC_LIBS)
configure_file(cmake/zoimage.pc.in ${PROJECT_BINARY_DIR}/zoimage.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zoimage.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

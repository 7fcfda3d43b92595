# Installation: the library with its headers and schema files, a CMake package
# (VelkoraBoxClient), a pkg-config file (velkora-box-client) and the commands.
# The Debian packages (debian/) split the same install into the library, its
# development files and the commands.
include(CMakePackageConfigHelpers)

set(VLK_PACKAGE VelkoraBoxClient)
set(VLK_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/velkora)
set(VLK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${VLK_PACKAGE})

install(TARGETS vlk_sdk_library vlk_sdk EXPORT ${VLK_PACKAGE}Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${VLK_INCLUDE_DIR})
# The commands, in the build as once installed: together, in its bin/.
set(VLK_COMMANDS poweroff boxctl standin-gateway devcerts)
set_target_properties(${VLK_COMMANDS} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
install(TARGETS ${VLK_COMMANDS}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# Public headers: the gateway client's (not its internals) and the generated
# ones, under include/velkora so that the schema folders do not land directly
# in a system include directory. The schema files go beside their headers, for
# projects that import them into schemas of their own.
# The testing part and the mocks are installed by sdk/testing.
# The library's public headers are the ones directly in sdk/; its folders
# hold its sources and private headers.
file(GLOB VLK_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/sdk/*.h)
install(FILES ${VLK_PUBLIC_HEADERS} DESTINATION ${VLK_INCLUDE_DIR}/sdk COMPONENT dev)
install(DIRECTORY ${GEN_DIR}/ DESTINATION ${VLK_INCLUDE_DIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h" PATTERN mocks EXCLUDE)
foreach(proto ${VLK_SCHEMA_FILES})
  get_filename_component(dir ${proto} DIRECTORY)
  install(FILES ${proto} DESTINATION ${VLK_INCLUDE_DIR}/${dir} COMPONENT dev)
endforeach()

install(EXPORT ${VLK_PACKAGE}Targets NAMESPACE ${VLK_PACKAGE}::
  DESTINATION ${VLK_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/${VLK_PACKAGE}Config.cmake.in
  ${CMAKE_BINARY_DIR}/${VLK_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${VLK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/${VLK_PACKAGE}ConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/${VLK_PACKAGE}Config.cmake
              ${CMAKE_BINARY_DIR}/${VLK_PACKAGE}ConfigVersion.cmake
              cmake/c-ares.cmake
  DESTINATION ${VLK_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from its own place, so the same file serves an
# install under any prefix and the Debian package.
file(RELATIVE_PATH VLK_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VLK_PC_TO_PREFIX "${VLK_PC_TO_PREFIX}")
configure_file(cmake/velkora-box-client.pc.in
  ${CMAKE_BINARY_DIR}/velkora-box-client.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velkora-box-client.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

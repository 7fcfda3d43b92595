# Commands (poweroff, boxctl), linked lean by default for a short start and a
# small footprint: the library's objects linked in directly (every schema file
# is still registered before main) with the platform's static archives and the
# C library's own, not position-independent and exporting no symbols, so that
# the kernel maps one file and no loader runs. poweroff's panic trace names
# functions from the binary's own symbol table at panic time. Sanitizer builds
# link the commands against the shared library instead.
#
# The linker warns that a static program's getaddrinfo, gethostbyname and
# dlopen need the same C library installed at run time: gRPC resolves names
# with c-ares, and OpenSSL opens a module only when its configuration names
# one, so the commands are not affected unless an administrator loads an
# OpenSSL provider module.
include(CMakeDependentOption)
cmake_dependent_option(VLK_LEAN_COMMANDS
  "Link the commands with the platform's static archives" ON "NOT VLK_SANITIZE" OFF)

if(VLK_LEAN_COMMANDS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VLK_PLATFORM REQUIRED grpc++ protobuf openssl)
  # The platform's archives; the C library's parts come with -static.
  set(VLK_STATIC_ARCHIVES)
  foreach(lib IN LISTS VLK_PLATFORM_STATIC_LIBRARIES)
    if(NOT lib MATCHES "^(c|m|dl|rt|pthread)$")
      list(APPEND VLK_STATIC_ARCHIVES -l${lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES VLK_STATIC_ARCHIVES)
endif()

# vlk_command(NAME SOURCE... [OBJECTS OBJECT_LIBRARY...]): a command of the
# project, lean or against the shared library as VLK_LEAN_COMMANDS says.
function(vlk_command name)
  cmake_parse_arguments(ARG "" "" "OBJECTS" ${ARGN})
  set(objects)
  foreach(lib IN LISTS ARG_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  if(VLK_LEAN_COMMANDS)
    add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${objects}
      $<TARGET_OBJECTS:vlk_sdk_objects> $<TARGET_OBJECTS:vlk_schemas>)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${GEN_DIR})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${name} PRIVATE -static -no-pie)
    target_link_libraries(${name} PRIVATE
      -Wl,--start-group ${VLK_STATIC_ARCHIVES} -Wl,--end-group -pthread)
  else()
    add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${objects})
    target_link_libraries(${name} PRIVATE vlk_sdk)
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "${VLK_INSTALL_RPATH}")
  endif()
  target_compile_options(${name} PRIVATE ${VLK_WARNINGS})
endfunction()

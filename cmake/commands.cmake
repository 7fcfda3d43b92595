# Commands (poweroff, boxctl). By default they link dynamically: position-
# independent, against the platform's shared libraries (gRPC, Protobuf,
# OpenSSL, the C and C++ libraries), so that the system's security updates of
# those reach them and their code is placed at a random address. The
# project's own objects are linked in rather than loaded from the project's
# shared library: its symbols need no look-up at start, and the commands
# need no run path. Linked --as-needed, a command names only the libraries it
# calls itself, which puts the C and C++ libraries early in the loader's
# search order (bench/README.md has the figures). Every schema file is still
# registered before main.
#
# VLK_LEAN_COMMANDS links them lean instead, for appliance images that
# rebuild everything together: the platform's static archives and the C
# library's own, not position-independent and exporting no symbols, so that
# the kernel maps one file and no loader runs; such a command keeps its own
# copies of OpenSSL, gRPC and the C library until it is rebuilt. poweroff's
# panic trace names functions from the binary's own symbol table at panic
# time either way. Sanitizer builds always link dynamically.
#
# The linker notes that a static program calling dlopen, getaddrinfo,
# gethostbyname, getservbyname or getservbyport_r needs the C library it was
# linked with at run time, where those calls load parts of it. The commands
# do not depend on that: gRPC resolves host names with c-ares (its getaddrinfo
# resolver runs only with GRPC_DNS_RESOLVER=native), c-ares looks up service
# names only for a port given by name or a reverse look-up, which gRPC does
# not make, OpenSSL's gethostbyname is not called by gRPC, and OpenSSL opens
# a module only when its configuration names one (an administrator's provider
# module). The notes for exactly these five functions are dropped from the
# link's output (cmake/static-link.sh); any other linker message still shows.
include(CMakeDependentOption)
cmake_dependent_option(VLK_LEAN_COMMANDS
  "Link the commands with the platform's static archives" OFF "NOT VLK_SANITIZE" OFF)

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
# project, linked dynamically or lean as VLK_LEAN_COMMANDS says.
function(vlk_command name)
  cmake_parse_arguments(ARG "" "" "OBJECTS" ${ARGN})
  set(objects)
  foreach(lib IN LISTS ARG_OBJECTS)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${objects}
    $<TARGET_OBJECTS:vlk_sdk_objects> $<TARGET_OBJECTS:vlk_schemas>)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${GEN_DIR})
  if(VLK_LEAN_COMMANDS)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${name} PRIVATE -static -no-pie)
    set_target_properties(${name} PROPERTIES
      RULE_LAUNCH_LINK "bash ${CMAKE_SOURCE_DIR}/cmake/static-link.sh")
    target_link_libraries(${name} PRIVATE
      -Wl,--start-group ${VLK_STATIC_ARCHIVES} -Wl,--end-group -pthread)
  else()
    target_link_options(${name} PRIVATE -Wl,--as-needed)
    target_link_libraries(${name} PRIVATE
      gRPC::grpc++ protobuf::libprotobuf OpenSSL::SSL OpenSSL::Crypto)
  endif()
  target_compile_options(${name} PRIVATE ${VLK_WARNINGS})
endfunction()

# vlk_link_library_objects(TARGET): the library's objects linked into a
# program of this build in place of the shared library, with the platform's
# libraries they call, as into the commands: for the programs that reach the
# library's internals, which the shared library does not export (the
# benchmark of the call observation, the reconnection tests). Such a program
# links nothing that links the shared library (vlk_sdk, vlk_standin,
# vlk_testing, vlk_test_support): its schema files would be registered twice.
function(vlk_link_library_objects name)
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:vlk_sdk_objects> $<TARGET_OBJECTS:vlk_schemas>)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${GEN_DIR})
  target_link_libraries(${name} PRIVATE
    gRPC::grpc++ protobuf::libprotobuf OpenSSL::SSL OpenSSL::Crypto)
endfunction()

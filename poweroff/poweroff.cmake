# poweroff, the one-shot command.
#
# Its default build is lean, for a short start and a small footprint: the
# library's objects linked in directly (every schema file is still registered
# before main) with the platform's static archives and static libstdc++ and
# libgcc, not position-independent and exporting no symbols, so that the
# loader maps only libc and resolves next to nothing. The panic's call-stack
# trace names functions from the binary's own symbol table at panic time.
# Sanitizer builds link the command against the shared library instead.
include(CMakeDependentOption)
cmake_dependent_option(VLK_LEAN_POWEROFF
  "Link poweroff with the platform's static archives" ON "NOT VLK_SANITIZE" OFF)

if(VLK_LEAN_POWEROFF)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VLK_PLATFORM REQUIRED grpc++ protobuf openssl)
  # Everything static but the C library's own parts.
  set(vlk_static_archives)
  foreach(lib IN LISTS VLK_PLATFORM_STATIC_LIBRARIES)
    if(NOT lib MATCHES "^(c|m|dl|rt|pthread)$")
      list(APPEND vlk_static_archives -l${lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES vlk_static_archives)

  add_executable(poweroff ${CMAKE_CURRENT_LIST_DIR}/main.cc
    $<TARGET_OBJECTS:vlk_sdk_objects> $<TARGET_OBJECTS:vlk_schemas>)
  target_include_directories(poweroff PRIVATE ${CMAKE_SOURCE_DIR} ${GEN_DIR})
  set_target_properties(poweroff PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(poweroff PRIVATE -no-pie -static-libstdc++ -static-libgcc)
  target_link_libraries(poweroff PRIVATE
    -Wl,-Bstatic -Wl,--start-group ${vlk_static_archives} -Wl,--end-group -Wl,-Bdynamic
    -ldl -lrt -pthread)
else()
  add_executable(poweroff ${CMAKE_CURRENT_LIST_DIR}/main.cc)
  target_link_libraries(poweroff PRIVATE vlk_sdk absl::symbolize)
  set_target_properties(poweroff PROPERTIES INSTALL_RPATH "${VLK_INSTALL_RPATH}")
endif()
target_compile_options(poweroff PRIVATE ${VLK_WARNINGS})

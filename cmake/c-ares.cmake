# c-ares for gRPC's CMake package, found before find_package(gRPC).
#
# Debian's gRPC package finds c-ares through a module that first asks for a
# c-ares CMake package, which Debian's c-ares does not ship, and prints
# "Could NOT find c-ares (missing: c-ares_DIR)" before it finds the library by
# its header and name. Found here first, quietly and the same two ways, it is
# taken as found by gRPC's package. Where it is not found, gRPC's package
# looks for it itself and says what is missing.
if(NOT c-ares_FOUND AND NOT TARGET c-ares::cares)
  find_package(c-ares CONFIG QUIET)
  if(NOT c-ares_FOUND)
    find_path(c-ares_INCLUDE_DIR NAMES ares.h)
    find_library(c-ares_LIBRARY cares)
    if(c-ares_INCLUDE_DIR AND c-ares_LIBRARY)
      add_library(c-ares::cares UNKNOWN IMPORTED)
      set_target_properties(c-ares::cares PROPERTIES
        IMPORTED_LOCATION "${c-ares_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${c-ares_INCLUDE_DIR}")
      set(c-ares_FOUND TRUE)
    endif()
  endif()
endif()

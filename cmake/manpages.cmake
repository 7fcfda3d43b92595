# Manual pages: each command's page is Markdown beside its sources, turned
# into roff by go-md2man (Debian package go-md2man) as part of the build.
#
#   vlk_manpage(NAME MARKDOWN)
#
# builds ${CMAKE_BINARY_DIR}/man/NAME.1 from MARKDOWN (relative to the calling
# folder) and installs it to ${CMAKE_INSTALL_MANDIR}/man1 (component runtime).
# The Markdown starts at "# NAME": this file writes the title line, with the
# project's name and version and no date, so the page is the same whenever it
# is built. Target `manpages` builds every page alone.
#
# The same file, run with `cmake -P`, renders one page (the build step).

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var VLK_GO_MD2MAN VLK_MANPAGE_NAME VLK_MANPAGE_IN VLK_MANPAGE_OUT VLK_MANPAGE_SOURCE)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "manpages.cmake: ${var} is not set")
    endif()
  endforeach()
  file(READ "${VLK_MANPAGE_IN}" body)
  if(body MATCHES "^%")
    message(FATAL_ERROR "${VLK_MANPAGE_IN}: starts with a title line (%); the build writes it")
  endif()
  # go-md2man 2.0.2 copies text lines as they are: one that starts with a dot
  # or an apostrophe would be read as a roff request and vanish. It also drops
  # raw HTML, so "<word>" would vanish too.
  string(REGEX MATCH "(^|\n)[.'][^\n]*" bad_line "${body}")
  if(bad_line)
    string(STRIP "${bad_line}" bad_line)
    message(FATAL_ERROR "${VLK_MANPAGE_IN}: a line starts with a dot or an apostrophe, "
                        "which roff would read as a request; reflow it: ${bad_line}")
  endif()
  string(REGEX MATCH "<[A-Za-z/][^>\n]*>" bad_tag "${body}")
  if(bad_tag)
    message(FATAL_ERROR "${VLK_MANPAGE_IN}: \"${bad_tag}\" reads as HTML and would vanish; "
                        "write the name without angle brackets")
  endif()
  string(TOUPPER "${VLK_MANPAGE_NAME}" title)
  # .TH title section date source manual
  file(WRITE "${VLK_MANPAGE_OUT}.md"
       "% ${title} 1 \"\" \"${VLK_MANPAGE_SOURCE}\" \"User Commands\"\n\n${body}")
  execute_process(
    COMMAND "${VLK_GO_MD2MAN}" -in "${VLK_MANPAGE_OUT}.md" -out "${VLK_MANPAGE_OUT}.tmp"
    RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "go-md2man failed on ${VLK_MANPAGE_IN} (${result}): ${error}")
  endif()
  file(REMOVE "${VLK_MANPAGE_OUT}.md")
  # go-md2man 2.0.2 writes .nh before .TH, which turns hyphenation back on;
  # after it, hyphenation stays off, and lines are left-aligned so that long
  # paths and option names do not stretch the spaces of a justified line.
  file(READ "${VLK_MANPAGE_OUT}.tmp" roff)
  string(REGEX REPLACE "^\\.nh\n(\\.TH [^\n]*\n)" "\\1.nh\n.ad l\n" roff "${roff}")
  if(NOT roff MATCHES "^\\.TH [^\n]*\n\\.nh\n\\.ad l\n")
    message(FATAL_ERROR "go-md2man wrote ${VLK_MANPAGE_IN} without the expected .nh/.TH start")
  endif()
  file(WRITE "${VLK_MANPAGE_OUT}" "${roff}")
  file(REMOVE "${VLK_MANPAGE_OUT}.tmp")
  return()
endif()

include_guard(GLOBAL)
include(GNUInstallDirs)

find_program(VLK_GO_MD2MAN go-md2man)
if(VLK_GO_MD2MAN)
  set(vlk_manpages_default ON)
else()
  set(vlk_manpages_default OFF)
endif()
option(VLK_MANPAGES "Build and install the commands' manual pages (needs go-md2man)"
       ${vlk_manpages_default})
if(VLK_MANPAGES AND NOT VLK_GO_MD2MAN)
  message(FATAL_ERROR "VLK_MANPAGES is ON but go-md2man was not found: install the Debian "
                      "package go-md2man, or configure with -DVLK_MANPAGES=OFF")
elseif(NOT VLK_GO_MD2MAN)
  message(STATUS "Manual pages: not built, go-md2man not found (Debian package go-md2man)")
endif()

# The manual's source line: "velkora-box-client 0.1.0".
if(NOT DEFINED VLK_MANPAGE_SOURCE)
  string(REPLACE "_" "-" vlk_manpage_package "${PROJECT_NAME}")
  set(VLK_MANPAGE_SOURCE "${vlk_manpage_package} ${PROJECT_VERSION}")
endif()
set(VLK_MANPAGE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

if(VLK_MANPAGES)
  add_custom_target(manpages)
endif()

function(vlk_manpage name markdown)
  if(NOT VLK_MANPAGES)
    return()
  endif()
  get_filename_component(source "${markdown}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(page "${CMAKE_BINARY_DIR}/man/${name}.1")
  add_custom_command(
    OUTPUT "${page}"
    COMMAND "${CMAKE_COMMAND}" "-DVLK_GO_MD2MAN=${VLK_GO_MD2MAN}"
            "-DVLK_MANPAGE_NAME=${name}" "-DVLK_MANPAGE_IN=${source}"
            "-DVLK_MANPAGE_OUT=${page}" "-DVLK_MANPAGE_SOURCE=${VLK_MANPAGE_SOURCE}"
            -P "${VLK_MANPAGE_SCRIPT}"
    DEPENDS "${source}" "${VLK_MANPAGE_SCRIPT}"
    COMMENT "Generating manual page ${name}.1"
    VERBATIM)
  add_custom_target(${name}-manpage ALL DEPENDS "${page}")
  add_dependencies(manpages ${name}-manpage)
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT runtime)
endfunction()

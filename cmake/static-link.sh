#!/usr/bin/env bash
# Runs the link command of a statically linked command (cmake/commands.cmake)
# and drops the C library's note that a static program calling one of the
# functions below needs the same C library at run time; every other line of
# the linker's output passes through, and the link's exit status is kept.
# The note comes as two lines: the object and function that make the call,
# then "(.text+0x..): warning: Using 'NAME' in statically linked applications
# requires at runtime the shared libraries from the glibc version used for
# linking".
{ "$@" 2>&1 1>&3 3>&- | awk '
  function note(line) {
    return line ~ /: warning: Using .(dlopen|getaddrinfo|gethostbyname|getservbyname|getservbyport_r). in statically linked applications requires at runtime the shared libraries from the glibc version used for linking$/
  }
  held != "" { if (!note($0)) print held; held = ""; if (note($0)) next }
  /: in function `.*.:$/ { held = $0; next }
  !note($0) { print }
  END { if (held != "") print held }
' >&2; exit "${PIPESTATUS[0]}"; } 3>&1

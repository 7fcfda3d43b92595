# poweroff, the one-shot command (see cmake/commands.cmake for how it links).
vlk_command(poweroff ${CMAKE_CURRENT_LIST_DIR}/main.cc)
if(NOT VLK_LEAN_COMMANDS)
  target_link_libraries(poweroff PRIVATE absl::symbolize)
endif()

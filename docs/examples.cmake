# The C++ examples of README.md and of the guides in docs/, compiled as they
# stand there (tests/CMakeLists.txt includes this file). The ```cpp blocks of
# a page, in order, make one source file, so a later block may use what an
# earlier one defined; #line directives point errors at the page. A page
# whose examples are GoogleTest tests (the testing guide) also runs them
# against FakeGateway. The restarts guide's FollowMessages is also run by the
# soak suite (bench/soak).
file(GLOB vlk_example_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
list(SORT vlk_example_pages)
list(PREPEND vlk_example_pages ${PROJECT_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vlk_example_pages})

set(vlk_example_sources)
foreach(page ${vlk_example_pages})
  file(READ ${page} text)
  file(RELATIVE_PATH page_name ${PROJECT_SOURCE_DIR} ${page})
  set(code "")
  set(line 1)
  while(TRUE)
    string(FIND "${text}" "```cpp\n" start)
    if(start EQUAL -1)
      break()
    endif()
    # The line of the block's first line of code, counted through what is skipped.
    string(SUBSTRING "${text}" 0 ${start} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines n)
    math(EXPR line "${line} + ${n} + 1")
    math(EXPR start "${start} + 7")
    string(SUBSTRING "${text}" ${start} -1 text)
    string(FIND "${text}" "\n```" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${page_name}: a ```cpp block that does not end")
    endif()
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${text}" 0 ${end} block)
    string(APPEND code "#line ${line} \"${page_name}\"\n${block}")
    string(REGEX MATCHALL "\n" newlines "${block}")
    list(LENGTH newlines n)
    math(EXPR line "${line} + ${n}")
    string(SUBSTRING "${text}" ${end} -1 text)
  endwhile()
  if(code STREQUAL "")
    continue()
  endif()
  # Asio's examples only where Asio is installed.
  if(code MATCHES "#include \"sdk/asio.h\"" AND NOT TARGET vlk_sdk_asio)
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${page_name}" id)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/doc_examples/${id}.cc)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The C++ examples of ${page_name}, in order. Generated; do not edit.\n${code}" @ONLY)
  if(code MATCHES "TEST(_F)?\\(")
    add_executable(doc_example_${id} ${source})
    target_compile_options(doc_example_${id} PRIVATE ${VLK_WARNINGS})
    target_link_libraries(doc_example_${id} PRIVATE vlk_mocks GTest::gtest_main)
    gtest_discover_tests(doc_example_${id} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
                         LABELS "doc_examples;threads")
  else()
    list(APPEND vlk_example_sources ${source})
  endif()
endforeach()

add_library(vlk_doc_examples OBJECT ${vlk_example_sources})
target_compile_options(vlk_doc_examples PRIVATE ${VLK_WARNINGS})
target_link_libraries(vlk_doc_examples PRIVATE vlk_sdk)
if(TARGET vlk_sdk_asio)
  target_link_libraries(vlk_doc_examples PRIVATE vlk_sdk_asio)
  # Asio's handler fences (std::atomic_thread_fence), which ThreadSanitizer
  # does not model: g++ says so for every use (as for asio_test).
  if(VLK_SANITIZE MATCHES "thread")
    target_compile_options(vlk_doc_examples PRIVATE -Wno-tsan)
  endif()
endif()

# Per-target defaults: C++17 without extensions, warnings, no Qt keywords.
function(project_target_defaults target)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(FPGATOOLS_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
endfunction()

# A GoogleTest executable registered with CTest, one CTest entry per test case.
#   project_add_gtest(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 LABELS tier [PROPERTIES k v ...])
function(project_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "${T_NAME}: every test carries a tier label (unit, emulator, window, hardware)")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  project_target_defaults(${T_NAME})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/tests"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()


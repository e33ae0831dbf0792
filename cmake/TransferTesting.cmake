# transfer_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABEL unit|integration|e2e])
# One GoogleTest program under build/tests, its cases registered with CTest under the label. Every
# test program links the test support libraries (tests/support), which the product never does.
find_package(GTest REQUIRED)
include(GoogleTest)

function(transfer_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tr_test_mysql GTest::gmock GTest::gtest GTest::gtest_main)
  # g++ 12 reports uninitialised members inside libstdc++'s own <regex> and std::function when
  # optimising the tests that match log lines with regular expressions; the code is libstdc++'s.
  target_compile_options(${T_NAME} PRIVATE -Wno-maybe-uninitialized)
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()

# Included by every folder of end-to-end tests that run the built driver.

# e2e_driver_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABEL <label>] [DEFINES <definitions...>])
# A test program with the helpers of tests/e2e/support built in and TRANSFER_BIN naming the driver,
# which is built first.
function(e2e_driver_test)
  cmake_parse_arguments(E "" "NAME;LABEL" "SOURCES;LIBS;DEFINES" ${ARGN})
  set(support ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  transfer_test(NAME ${E_NAME}
    SOURCES ${support}/config_text.cpp ${support}/output.cpp ${support}/process.cpp ${support}/script_server.cpp
            ${support}/transfer_run.cpp ${E_SOURCES}
    LIBS ${E_LIBS}
    LABEL ${E_LABEL})
  target_compile_definitions(${E_NAME} PRIVATE TRANSFER_BIN="$<TARGET_FILE:transfer>" ${E_DEFINES})
  add_dependencies(${E_NAME} transfer)
endfunction()

# e2e_case_properties(<target> <properties...>): sets the properties on every case of <target>. The
# cases are known only once CTest has discovered them, so this goes through an include file.
function(e2e_case_properties target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake)
  list(JOIN ARGN " " properties)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ${properties})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# e2e_case_label(<target> <regex> <label>): the cases of <target> whose name matches <regex> also
# take <label> (CTest adds it to the program's), so that a run may pick them, or skip them with -LE.
function(e2e_case_label target regex label)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_label_${label}.cmake)
  file(WRITE ${file}
    "foreach(t IN LISTS ${target}_TESTS)\n"
    "  if(t MATCHES \"${regex}\")\n"
    "    set_tests_properties(\${t} PROPERTIES LABELS ${label})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

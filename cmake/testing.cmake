# The functions that declare tests. Every CTest test gets a fresh Wine prefix, a display and an empty
# working folder of its own from scripts/run-test, and fails after TIMEOUT seconds.

set(QX_DEFAULT_TEST_TIMEOUT 180)

function(qx_register_test name timeout)
  if(NOT timeout)
    set(timeout ${QX_DEFAULT_TEST_TIMEOUT})
  endif()
  # The signal ends the test when CTest itself is killed.
  add_test(NAME ${name}
    COMMAND setpriv --pdeathsig TERM ${PROJECT_SOURCE_DIR}/scripts/run-test ${timeout} ${ARGN})
  # CTest's own limit is the last resort, for a Wine that hangs while it starts.
  math(EXPR last_resort "${timeout} + 120")
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${last_resort} ENVIRONMENT QX_BUILD_DIR=${PROJECT_BINARY_DIR})
endfunction()

# Reads the suite names from the sources. Asking the program would take a build and a Wine.
function(qx_find_suites result)
  set(suites "")
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} lines REGEX "^(TYPED_)?TEST(_F|_P)?\\([A-Za-z0-9_]+,")
    list(FILTER lines EXCLUDE REGEX "DISABLED_")
    list(TRANSFORM lines REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1")
    list(FILTER lines INCLUDE REGEX "^[A-Za-z0-9_]+$")
    list(APPEND suites ${lines})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  set(${result} ${suites} PARENT_SCOPE)
endfunction()

# qx_add_test(name SOURCES ... [LIBS ...] [NEEDS ...] [TIMEOUT seconds] [TWO_SESSIONS])
# A GoogleTest program, whose main() is that of qx_test_support. Each of its suites becomes the
# CTest test name.Suite. With TWO_SESSIONS it runs as on a machine with a console and a remote
# desktop session (tests/support/remote_desktop.h).
function(qx_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TWO_SESSIONS" "TIMEOUT" "SOURCES;LIBS;NEEDS")
  set(needs ${arg_NEEDS})
  set(runner "")
  if(arg_TWO_SESSIONS)
    list(APPEND needs qx_remote_desktop_wtsapi)
    set(runner ${PROJECT_SOURCE_DIR}/tests/support/remote_desktop.sh
      $<TARGET_FILE:qx_remote_desktop_wtsapi>)
  endif()
  qx_add_program(${name}
    SOURCES ${arg_SOURCES} LIBS qx_test_support ${arg_LIBS} qx_googletest NEEDS ${needs})

  qx_find_suites(suites ${arg_SOURCES})
  if(NOT suites)
    message(FATAL_ERROR "The sources of ${name} hold no test.")
  endif()
  list(POP_BACK suites last_suite)
  set(taken "")
  foreach(suite IN LISTS suites)
    set(filter "${suite}.*:*/${suite}.*:${suite}/*.*") # Plain, parameterised and typed.
    qx_register_test(${name}.${suite} "${arg_TIMEOUT}"
      ${runner} $<TARGET_FILE:${name}> --gtest_filter=${filter})
    string(APPEND taken "${filter}:")
  endforeach()
  # The last one runs all that is left, so a suite that the search missed still runs.
  qx_register_test(${name}.${last_suite} "${arg_TIMEOUT}"
    ${runner} $<TARGET_FILE:${name}> --gtest_filter=*-${taken})
endfunction()

# qx_add_script_test(name SCRIPT file.sh [ARGS ...] [NEEDS ...] [TIMEOUT seconds])
# A bash script that mixes Linux commands, such as openssl, with `wine PROGRAM.exe`. It fails with
# its first failing command. QX_ROOT and QX_BUILD_DIR name the checkout and the build folder.
function(qx_add_script_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCRIPT;TIMEOUT" "ARGS;NEEDS")
  add_custom_target(${name})
  if(arg_NEEDS)
    add_dependencies(${name} ${arg_NEEDS})
  endif()
  cmake_path(ABSOLUTE_PATH arg_SCRIPT)
  qx_register_test(${name} "${arg_TIMEOUT}" ${arg_SCRIPT} ${arg_ARGS})
endfunction()

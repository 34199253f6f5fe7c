# How tests are registered, so that every deliverable labels them alike.
#
#   nettools_unit_test(TARGET target)
#       GoogleTest binary; each test case becomes a CTest test labelled "unit",
#       named <deliverable>.<Suite>.<case> after the deliverable's folder, so
#       that `ctest -R <deliverable>` runs all of its tests.
#   nettools_root_test(NAME name COMMAND cmd... [ENVIRONMENT k=v...] [TIMEOUT s])
#       An integration test that needs root (raw sockets, namespaces). It
#       must exit 77 with the reason on stderr when it lacks root; CTest then
#       reports it as skipped. Under CI=true the test itself fails instead
#       (testing/hosts.py require_root does both).
#   nettools_integration_test(...)   same, for integration tests without root.

set(NETTOOLS_SKIP_CODE 77)

function(nettools_unit_test)
  cmake_parse_arguments(U "" "TARGET" "" ${ARGN})
  target_link_libraries(${U_TARGET} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" deliverable "${folder}")
  # A test case that calls GTEST_SKIP (for want of root) is reported by
  # CTest as skipped, not as passed.
  gtest_discover_tests(${U_TARGET}
    TEST_PREFIX "${deliverable}."
    PROPERTIES LABELS unit SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    DISCOVERY_TIMEOUT 60)
endfunction()

function(_nettools_script_test label)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "${label}"
    SKIP_RETURN_CODE ${NETTOOLS_SKIP_CODE}
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/testing;NETTOOLS_BUILD=${PROJECT_BINARY_DIR};NETTOOLS_SOURCE=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;${T_ENVIRONMENT}")
endfunction()

function(nettools_root_test)
  _nettools_script_test("integration;root" ${ARGN})
endfunction()

function(nettools_integration_test)
  _nettools_script_test("integration" ${ARGN})
endfunction()

#   nettools_format_test()
#       Called from a deliverable's CMakeLists.txt: the test
#       <deliverable>.format (label "unit") fails when a C or C++ file of the
#       deliverable's folder is not formatted.
function(nettools_format_test)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" deliverable "${folder}")
  add_test(NAME ${deliverable}.format
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-format ${PROJECT_SOURCE_DIR}/${deliverable})
  set_tests_properties(${deliverable}.format PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

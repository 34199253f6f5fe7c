# Coverage-guided fuzz targets (libFuzzer, with ASan and UBSan), built only
# in a build folder of their own configured with clang and -DFUZZ=ON:
#
#   nettools_fuzz_target(NAME <tool>_fuzz_<what> SOURCES files... [LIBS libs...]
#                        CORPUS dir)
#       Builds the target and registers the CTest test <tool>.fuzz.<what>,
#       labelled "fuzz", which runs the target once over every input of its
#       seed corpus, so that a finding once fixed stays fixed. The target is
#       also listed in fuzz-targets.txt for scripts/fuzz (`make fuzz`).

function(nettools_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_NAME MATCHES "^([a-z0-9]+)_fuzz_(.+)$")
    message(FATAL_ERROR "fuzz target ${F_NAME}: name it <tool>_fuzz_<what>")
  endif()
  set(test_name "${CMAKE_MATCH_1}.fuzz.${CMAKE_MATCH_2}")
  if(NOT IS_DIRECTORY "${F_CORPUS}")
    message(FATAL_ERROR "fuzz target ${F_NAME}: no seed corpus at ${F_CORPUS}")
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_compile_options(${F_NAME} PRIVATE ${NETTOOLS_WARNINGS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  # -runs=0: only the inputs given, no fuzzing; a crash or a sanitizer
  # report fails the test.
  add_test(NAME ${test_name} COMMAND ${F_NAME} -runs=0 ${F_CORPUS})
  set_tests_properties(${test_name} PROPERTIES LABELS fuzz TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY NETTOOLS_FUZZ_TARGETS
    "${F_NAME}|$<TARGET_FILE:${F_NAME}>|${F_CORPUS}")
endfunction()

# Called once at the end of the top-level file: the list scripts/fuzz reads.
function(nettools_fuzz_manifest)
  get_property(targets GLOBAL PROPERTY NETTOOLS_FUZZ_TARGETS)
  list(JOIN targets "\n" content)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}\n")
endfunction()

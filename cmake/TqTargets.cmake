# Helpers that every folder uses to declare tests, fuzz targets and benchmarks.
# Each is a no-op in a build flavour that does not want it.

# Names: <area>_test, <area>_fuzz, <area>_bench (<area>_<what>_test where an area has
# several), <area> being the source folder's path with "/" made "_" (CONTRIBUTING.md).
#
# Common arguments: SOURCES <files...>, LIBS <targets...>, INCLUDES <folders...> (private
# include folders, e.g. a library's src/ for tests of its internals), DEFINES <NAME=value...>,
# DEPENDS <targets...> (built before this one: programs a test or benchmark starts). The rest
# is per helper, below.

# Every helper parses the keywords of all three (cmake_parse_arguments would otherwise take
# an unknown keyword for one more value of the list before it) and refuses, as a configure
# error, arguments before the first keyword and the keywords it does not take.
set(_TQ_OPTIONS TSAN OWN_MAIN)
set(_TQ_SINGLE TIMEOUT CORPUS SCRIPT)
set(_TQ_MULTI SOURCES LIBS INCLUDES DEFINES DEPENDS LABELS ENVIRONMENT)
macro(_tq_refuse helper name prefix)
  if(${prefix}_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${helper}(${name}): unknown arguments: ${${prefix}_UNPARSED_ARGUMENTS}")
  endif()
  foreach(_kw ${ARGN})
    if(${prefix}_${_kw} OR "${_kw}" IN_LIST ${prefix}_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "${helper}(${name}): ${_kw} is not an argument of ${helper} (CONTRIBUTING.md)")
    endif()
  endforeach()
endmacro()

# tq_add_gtest(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINES ...] [DEPENDS <targets...>]
#              [TIMEOUT <s>] [TSAN] [OWN_MAIN] [LABELS <l...>])
#   A GoogleTest executable discovered by CTest. TSAN marks suites without Qt that the
#   ThreadSanitizer build runs too; in that build only TSAN suites are added. OWN_MAIN: the
#   sources bring main() (gtest_main is not linked). DEPENDS: programs the tests start.
function(tq_add_gtest name)
  cmake_parse_arguments(T "${_TQ_OPTIONS}" "${_TQ_SINGLE}" "${_TQ_MULTI}" ${ARGN})
  _tq_refuse(tq_add_gtest ${name} T CORPUS SCRIPT ENVIRONMENT)
  if(NOT TQ_BUILD_TESTS)
    return()
  endif()
  if(TQ_SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(NOT TARGET tq_all_tests)
    add_custom_target(tq_all_tests)
  endif()
  add_dependencies(tq_all_tests ${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${T_INCLUDES})
  target_compile_definitions(${name} PRIVATE TQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TQ_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             ${T_DEFINES})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
  endif()
  set(props TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TQ_SOURCE_DIR=${CMAKE_SOURCE_DIR};TQ_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  # Test names are <target>.<Suite>.<Test>: ctest -R "^<target>\\." runs one suite.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# tq_add_pytest(<name> SCRIPT <file> [TIMEOUT <s>] [LABELS <l...>] [ENVIRONMENT <NAME=value...>])
#   A Python unittest suite (SCRIPT, beside the CMakeLists.txt) run by Debian's python3 (its
#   modules live under /usr/bin/python3, not a python3 first on PATH), with TQ_SOURCE_DIR set.
#   Added in the test flavour only, never in the ThreadSanitizer build (nothing of ours to check
#   there).
function(tq_add_pytest name)
  cmake_parse_arguments(P "${_TQ_OPTIONS}" "${_TQ_SINGLE}" "${_TQ_MULTI}" ${ARGN})
  _tq_refuse(tq_add_pytest ${name} P TSAN OWN_MAIN CORPUS SOURCES LIBS INCLUDES DEFINES DEPENDS)
  if(NOT TQ_BUILD_TESTS OR TQ_SANITIZE STREQUAL "thread")
    return()
  endif()
  if(NOT P_SCRIPT)
    message(FATAL_ERROR "tq_add_pytest(${name}): SCRIPT is required")
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 60)
  endif()
  find_program(TQ_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME ${name} COMMAND ${TQ_PYTHON3} -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/${P_SCRIPT} -v)
  set(environment "TQ_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${P_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${P_TIMEOUT} ENVIRONMENT "${environment}")
  if(P_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${P_LABELS}")
  endif()
endfunction()

# tq_add_fuzzer(<name> SOURCES ... CORPUS <dir> [LIBS ...] [INCLUDES ...] [DEFINES ...] [DEPENDS ...])
#   A libFuzzer target, built only in the fuzz flavour; scripts/test.sh runs each briefly,
#   starting from its seed inputs in CORPUS (required: corpus/<Subject>/ beside the source).
#   libFuzzer brings main(), and fuzz targets are no CTest tests: no OWN_MAIN, no LABELS.
function(tq_add_fuzzer name)
  cmake_parse_arguments(F "${_TQ_OPTIONS}" "${_TQ_SINGLE}" "${_TQ_MULTI}" ${ARGN})
  _tq_refuse(tq_add_fuzzer ${name} F TSAN OWN_MAIN TIMEOUT LABELS SCRIPT ENVIRONMENT)
  if(NOT F_CORPUS OR NOT IS_DIRECTORY "${F_CORPUS}")
    message(FATAL_ERROR "tq_add_fuzzer(${name}): CORPUS must name the folder of its seed inputs")
  endif()
  if(NOT TQ_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  if(NOT TARGET tq_all_fuzzers)
    add_custom_target(tq_all_fuzzers)
  endif()
  add_dependencies(tq_all_fuzzers ${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  if(F_DEFINES)
    target_compile_definitions(${name} PRIVATE ${F_DEFINES})
  endif()
  if(F_DEPENDS)
    add_dependencies(${name} ${F_DEPENDS})
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TQ_FUZZERS ${name})
  set_property(GLOBAL APPEND PROPERTY TQ_FUZZ_CORPORA "${name}=${F_CORPUS}")
  # The runner reads this list.
  get_property(all GLOBAL PROPERTY TQ_FUZZERS)
  get_property(corpora GLOBAL PROPERTY TQ_FUZZ_CORPORA)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "")
  foreach(f ${all})
    set(c "")
    foreach(entry ${corpora})
      if(entry MATCHES "^${f}=(.*)$")
        set(c "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${f} ${c}\n")
  endforeach()
endfunction()

# tq_add_bench(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [DEFINES ...] [DEPENDS ...])
#   A Google Benchmark executable, built only in the Release bench flavour. Every benchmark
#   brings its own main() (BENCHMARK_MAIN() or one that reads options of its own), and
#   benchmarks are no CTest tests (scripts/bench-smoke.sh runs them): no OWN_MAIN, no LABELS.
function(tq_add_bench name)
  cmake_parse_arguments(B "${_TQ_OPTIONS}" "${_TQ_SINGLE}" "${_TQ_MULTI}" ${ARGN})
  _tq_refuse(tq_add_bench ${name} B TSAN OWN_MAIN TIMEOUT CORPUS LABELS SCRIPT ENVIRONMENT)
  if(NOT TQ_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${B_INCLUDES})
  target_compile_definitions(${name} PRIVATE TQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TQ_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             ${B_DEFINES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support)
  if(B_DEPENDS)
    add_dependencies(${name} ${B_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TQ_BENCH_TARGETS ${name})
endfunction()

# Helpers shared by every folder's CMakeLists.txt.
include_guard(GLOBAL)

# ostrel_library(<name> [SOURCES ...] [USES folder ...] [DEPS ...])
# A static library ostrel_<name>. Without SOURCES it takes every .cpp file of the calling
# folder, so adding a source file needs no CMake edit. USES names the ostrel folders it needs;
# without USES it links every ostrel library defined before it (the folders above it in the
# layering order). DEPS are further link dependencies. Headers are included as
# "<folder>/<file>.hpp" from src/.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  ostrel_platform_sources(ARG_SOURCES)
  if(ARG_USES)
    list(TRANSFORM ARG_USES PREPEND ostrel_ OUTPUT_VARIABLE earlier)
  else()
    get_property(earlier GLOBAL PROPERTY OSTREL_LIBRARIES)
  endif()
  add_library(ostrel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(ostrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ostrel_${name} PUBLIC ${earlier} ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_LIBRARIES ostrel_${name})
endfunction()

# ostrel_platform_sources(<list variable>): a facility with one implementation per operating
# system lives in a <name>_posix.cpp / <name>_windows.cpp pair; this drops the pair's other half
# from the list.
function(ostrel_platform_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# ostrel_unit_test(<name> [SOURCES ...] [DEPS ...] [LABEL label] [TIMEOUT seconds])
# A GoogleTest program test_<name>; each TEST becomes one CTest test, labelled "unit" unless
# LABEL names another (one word: "slow" for end-to-end runs). Without SOURCES it takes every
# *_test.cpp file of the calling folder.
function(ostrel_unit_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(discovery "")
  if(CMAKE_CROSSCOMPILING)
    # Listing the tests runs the program under the emulator: at test time, in its environment.
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_TIMEOUT 60 ${discovery}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# ostrel_fuzzer(<name> SOURCES ... [DEPS ...] [SECONDS n])
# A libFuzzer program fuzz_<name>, registered as a bounded CTest run labelled "fuzz".
# Seed inputs come from fuzz/corpus/<name> when that folder exists; what the run finds is
# written to the build tree, never to the sources.
function(ostrel_fuzzer name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 15)
  endif()
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers fuzz_${name})
  set(corpus ${CMAKE_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds "")
  if(EXISTS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_test(NAME fuzz_${name}
    COMMAND fuzz_${name} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${corpus} ${seeds})
  math(EXPR limit "${ARG_SECONDS} + 120")
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()

# ostrel_bench(<name> SOURCES ... [DEPS ...])
# A Google Benchmark program bench_<name>; `make bench` runs every one of them.
function(ostrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# ostrel_add_subfolders(): adds every direct subfolder of the calling folder that has a
# CMakeLists.txt (one folder per library under test, per benchmark set, per test double).
function(ostrel_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS entries)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# ostrel_light_sanitizers(<source> ...): the WebSocket sources instantiate Beast and OpenSSL
# streams, whose compile time under -O1 with UndefinedBehaviorSanitizer dominates the whole
# test build (minutes per file). In sanitizer builds they keep AddressSanitizer but compile at
# -O0 without UBSan; every other file keeps the full set.
function(ostrel_light_sanitizers)
  if(OSTREL_TESTING AND CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS "-O0;-fno-sanitize=undefined")
  endif()
endfunction()

# ostrel_check_layering(): a build step that fails when a src/ folder includes a folder after it
# in OSTREL_LAYERS. It runs again whenever a source file changes.
function(ostrel_check_layering)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.hpp)
  set(stamp ${CMAKE_BINARY_DIR}/layering.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} "-DORDER=${OSTREL_LAYERS}" -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake
    COMMENT "Checking that no folder includes a folder after it"
    VERBATIM)
  add_custom_target(check_layering ALL DEPENDS ${stamp})
endfunction()

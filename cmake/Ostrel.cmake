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
  if(OSTREL_UNITY_TESTS)
    # The test files of a program are compiled a few at a time in one unit: the templates
    # and inline functions they share (the kit, Asio, GoogleTest, the harnesses) are then
    # compiled once per unit instead of once per file. Helpers at file scope therefore need
    # names distinct within their folder. GCC's warning about file-local types used by
    # header code would see every test file as a header here; it stays on everywhere else.
    # A file of a batch also sees what the files before it include and declare: see
    # OSTREL_TEST_FILES_ALONE below.
    set(batch 8)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    target_compile_options(test_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # The files that a batch compiles after another one (batches are cut in the order of
  # SOURCES); the first file of a batch is compiled with nothing before it.
  set(behind "")
  if(OSTREL_UNITY_TESTS)
    set(i 0)
    foreach(source IN LISTS ARG_SOURCES)
      math(EXPR place "${i} % ${batch}")
      if(place GREATER 0)
        list(APPEND behind ${source})
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
  endif()
  if(OSTREL_TEST_FILES_ALONE AND behind)
    # test_<name>_alone: each of those files compiled on its own, as far as the compiler's
    # checks go (-fsyntax-only: the whole language, templates instantiated, every warning that
    # needs no optimiser), with the program's flags, definitions and precompiled header; no code
    # is generated. A file that leans on what a file before it in its batch includes or
    # declares fails here. cmake/syntax-only leaves an empty object file as the record that the
    # check passed.
    add_library(test_${name}_alone OBJECT ${behind})
    target_include_directories(test_${name}_alone PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(test_${name}_alone PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    # What the folder adds to the program after this call (definitions naming programs).
    target_compile_definitions(test_${name}_alone PRIVATE $<TARGET_PROPERTY:test_${name},COMPILE_DEFINITIONS>)
    target_compile_options(test_${name}_alone PRIVATE -fsyntax-only)
    set(launcher sh ${PROJECT_SOURCE_DIR}/cmake/syntax-only ${CMAKE_CXX_COMPILER_LAUNCHER})
    set_target_properties(test_${name}_alone PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
    add_dependencies(test_${name} test_${name}_alone)  # building the program checks its files too
  endif()
  # A parallel ctest starts the costliest tests first: the end-to-end runs wait out the
  # daemon's own time-outs and would otherwise be the last to start.
  set(cost 0)
  if(ARG_LABEL STREQUAL "slow")
    set(cost 100)
  endif()
  set(discovery "")
  if(CMAKE_CROSSCOMPILING)
    # Listing the tests runs the program under the emulator: at test time, in its environment.
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_TIMEOUT 60 ${discovery}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} COST ${cost})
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
  if(TARGET benchmarks)
    add_dependencies(benchmarks bench_${name})
  endif()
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
# -O0 without UBSan; every other file keeps the full set. Builds without sanitizers (the Windows
# one) keep their optimisation: at -O0 the TLS stream's file has more sections than a Windows
# object file holds, and the MinGW archiver and linker take minutes over such files.
function(ostrel_light_sanitizers)
  if(OSTREL_TESTING AND CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
     AND CMAKE_CXX_FLAGS_DEBUG MATCHES "-fsanitize=")
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS "-O0;-fno-sanitize=undefined" SKIP_PRECOMPILE_HEADERS ON)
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

# Headers that most files include and that cost seconds to parse each time (Asio's coroutine
# support, the standard library; GoogleTest for test programs). fmt and Boost.URL stay out:
# their targets carry their own definitions, and a precompiled header is only used where
# every definition it depends on matches.
set(OSTREL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <thread>
  <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(OSTREL_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

# ostrel_precompile_headers(): called once at the end of the top-level CMakeLists.txt. Every
# library and program under src/ and tests/ reuses one of three precompiled headers, each
# compiled once by a host target with the same flags as its users: the libraries, the test
# doubles (compiled with the test options) and the GoogleTest programs (plus GoogleTest); the
# Windows build precompiles the libraries' only.
# New targets need no CMake line. Sources marked with ostrel_light_sanitizers() are compiled
# with other flags and parse their headers themselves, and so do sources that silence a warning
# with a pragma ahead of their includes (runtime/README.md (A)): a pragma cannot reach back
# into a header that was precompiled before it.
function(ostrel_precompile_headers)
  _ostrel_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR target MATCHES "^ostrel_pch_")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND NOT links MATCHES "(^|;)(ostrel_|support_|GTest::)")
      continue()  # a stand-alone helper program (the fake icacls): nothing of ours to share
    endif()
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/src(/|$)")
      _ostrel_pch_host(library "" "" host)
    elseif(WIN32)
      # The Windows build's tests are one program of one file and one helper of one file: a
      # header precompiled for them costs more than they would spend parsing it.
      continue()
    elseif(dir MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)" AND "GTest::gtest_main" IN_LIST links)
      _ostrel_pch_host(test_program "${OSTREL_TEST_COMPILE_OPTIONS}" "GTest::gmock" host)
    elseif(dir MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
      _ostrel_pch_host(test_double "${OSTREL_TEST_COMPILE_OPTIONS}" "" host)
    else()
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${host})
    if(WIN32)
      # Every user of the header sees Boost as it was precompiled (see _ostrel_pch_host).
      target_link_libraries(${target} PRIVATE Boost::headers)
    endif()
    if(type STREQUAL "EXECUTABLE" AND TARGET ostrel_asio)
      # The precompiled Asio headers refer to Asio's compiled part.
      target_link_libraries(${target} PRIVATE ostrel_asio)
    endif()
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      if(source MATCHES "\\.cpp$" AND EXISTS ${source})
        file(STRINGS ${source} pragmas REGEX "^#pragma GCC diagnostic ignored")
        if(pragmas)
          set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# The host target ostrel_pch_<kind>: one empty source and the precompiled header.
function(_ostrel_pch_host kind options links out)
  set(${out} ostrel_pch_${kind} PARENT_SCOPE)
  if(TARGET ostrel_pch_${kind})
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/pch/${kind}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Compiles the precompiled header that the ${kind} targets reuse.\n")
  endif()
  add_library(ostrel_pch_${kind} OBJECT ${source})
  target_compile_options(ostrel_pch_${kind} PRIVATE ${options})
  target_link_libraries(ostrel_pch_${kind} PRIVATE ${links})
  if(WIN32)
    # The cross-build's Boost headers come with the target (include folder and Windows
    # definitions) rather than from the system include folder.
    target_link_libraries(ostrel_pch_${kind} PRIVATE Boost::headers)
  endif()
  set(headers ${OSTREL_PCH_HEADERS})
  if(links)
    list(APPEND headers ${OSTREL_PCH_TEST_HEADERS})
  endif()
  target_precompile_headers(ostrel_pch_${kind} PRIVATE ${headers})
endfunction()

function(_ostrel_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _ostrel_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

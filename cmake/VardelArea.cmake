# Shared helpers for the areas' CMakeLists.
#
# vardel_library(<target> DIR <dir> [LIBS ...] [PUBLIC_LIBS ...] [QT])
#   A static library of every *.cpp directly in <dir>. Include paths are rooted at the
#   repository, so headers are included as "area/header.h".
# vardel_tests(<target> DIR <dir> LIBS ... [QT] [ENVIRONMENT NAME=value])
#   One GoogleTest executable of every *.cpp directly in <dir>, its tests registered with CTest (with
#   QT_QPA_PLATFORM=offscreen, and the one variable ENVIRONMENT names).
# vardel_benchmark(<target> SOURCES ... LIBS ...)
#   A Google Benchmark program; built, never run by CTest.

find_package(GTest REQUIRED)

# Where the tests look for real generator files (they skip with a message when it is absent).
set(VARDEL_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/../shared/fixtures" CACHE PATH
    "folder of the real generator files the tests read")
find_package(benchmark QUIET)

# Test code is compiled with less optimisation than the code it tests: the libraries under test keep
# the build type's flags, while a test's own translation units (mostly GoogleTest macros, fixtures
# and Qt glue) compile about twice as fast at -O0. lumagen's tests keep -O1, since some compute
# reference results in loops of their own.
set(VARDEL_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of the application's test code")
set(VARDEL_WORKER_TEST_OPTIMIZATION "-O1" CACHE STRING "Optimisation flag of lumagen's test code")

function(vardel_library target)
  cmake_parse_arguments(A "QT" "DIR" "LIBS;PUBLIC_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${A_DIR}/*.h)
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${stub} "")
    set(sources ${stub})
  endif()
  add_library(${target} STATIC ${sources} ${headers})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_LIBS})
  if(A_QT)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

function(vardel_tests target)
  cmake_parse_arguments(A "QT" "DIR;WORKING_DIRECTORY;ENVIRONMENT" "LIBS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  list(APPEND sources ${A_SOURCES})
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/LocalWorker(/|$)")
    target_compile_options(${target} PRIVATE ${VARDEL_WORKER_TEST_OPTIMIZATION})
  else()
    target_compile_options(${target} PRIVATE ${VARDEL_TEST_OPTIMIZATION})
  endif()
  target_compile_definitions(${target} PRIVATE
    VARDEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VARDEL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VARDEL_FIXTURES_DIR="${VARDEL_FIXTURES_DIR}")
  if(A_QT)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
  endif()
  if(NOT A_WORKING_DIRECTORY)
    set(A_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  # A second variable goes through ENVIRONMENT_MODIFICATION: the discovered tests' properties cannot
  # carry a list.
  set(modification "QT_QPA_PLATFORM=set:offscreen")
  if(A_ENVIRONMENT)
    string(REPLACE "=" "=set:" modification "${A_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${A_WORKING_DIRECTORY}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ENVIRONMENT_MODIFICATION "${modification}" TIMEOUT 300)
endfunction()

function(vardel_benchmark target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VARDEL_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# vardel_fuzzer(<target> SOURCES ... LIBS ...): a libFuzzer target, only with VARDEL_FUZZ and clang.
function(vardel_fuzzer target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VARDEL_FUZZ)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${A_LIBS})
endfunction()

# Shared helpers for the areas' CMakeLists.
#
# vardel_library(<target> DIR <dir> [SUBDIRS <folder>...] [LIBS ...] [PUBLIC_LIBS ...] [QT] [WIDGET_FREE])
#   A static library of every *.cpp directly in <dir> (and in the SUBDIRS named, relative to <dir>). Include paths are rooted at the
#   repository, so headers are included as "area/header.h". WIDGET_FREE declares it without
#   widgets: the configure fails when Qt's widgets or multimedia are in its link closure
#   (cmake/VardelWidgetFree.cmake).
# vardel_tests(<target> DIR <dir> LIBS ... [QT] [MAIN core|widgets [MAIN_OPTIONS ...]] [ENVIRONMENT NAME=value])
#   One GoogleTest executable of every *.cpp directly in <dir>, its tests registered with CTest (with
#   QT_QPA_PLATFORM=offscreen, and the one variable ENVIRONMENT names). A QT program links the tests'
#   shared plumbing (vardel_testing, Vardel/support/testing/). MAIN gives it one of that folder's mains
#   (without MAIN: GoogleTest's own, without a Qt application); MAIN_OPTIONS are the main's options,
#   described at the top of Vardel/support/testing/core_test_main.cpp and widgets_test_main.cpp.
# vardel_benchmark(<target> SOURCES ... LIBS ...)
#   A Google Benchmark program; built, never run by CTest.
#
# The application's targets made by these helpers share a few precompiled headers (see "Shared
# precompiled headers" below); a target that sets precompiled headers of its own keeps them.
# Libraries and test programs are unity builds (see "Unity builds" below).

find_package(GTest REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/VardelWidgetFree.cmake)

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

# Unity builds: the sources of each library and test program are compiled in batches of
# VARDEL_UNITY_BATCH_SIZE, each batch one translation unit. Most of a unit's time goes to the
# headers and inline code it shares with its neighbours (the project's own headers, Qt's and
# GoogleTest's templates), which a batch compiles once: a cold build takes well under half the time.
# Two files of one target that define the same name in an anonymous namespace (or as static) cannot
# share a batch: the compiler reports a redefinition (or an ambiguous call, or a conflicting
# declaration where a file's namespace-wide using-declaration meets its neighbour's name), and the
# file it names then goes into its area's vardel_unity_separate(...) list (below). One file of each
# clashing pair is enough. The files kept apart are batched among themselves
# (…/Unity/unity_apart_N_cxx.cxx); one that clashes there too goes into vardel_unity_alone(...),
# compiled on its own. A TEST_F fixture in an anonymous namespace needs its tests in that namespace
# too: a test class outside it, in a batch, is what -Wsubobject-linkage reports. Files without the
# shared precompiled header, and files with options or definitions of their own, are compiled on
# their own. -DVARDEL_UNITY_BUILD=OFF compiles every file on its own, which also shows a file that
# misses an include.
option(VARDEL_UNITY_BUILD "Compile libraries and test programs in batches of sources (unity builds)" ON)
set(VARDEL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
# A test program's sources, compiled with little optimisation, spend most of their time in the headers
# they share: all of a program's sources go into one batch (0), which takes about 40 % less time on
# a cold build than batches of 8; libraries keep smaller batches, whose units go in parallel.
set(VARDEL_UNITY_TEST_BATCH_SIZE 0 CACHE STRING "Sources per unity batch of a test program (0: all in one)")
# vardel_unity_separate(<file>...) and vardel_unity_alone(<file>...): each area names its own clashing
# files in its CMakeLists.txt, relative to that folder: those that cannot share a batch with the other
# files of their target, and those that cannot share one with any other file of their target.
function(vardel_unity_separate)
  _vardel_unity_record(VARDEL_UNITY_SEPARATE ${ARGN})
endfunction()
function(vardel_unity_alone)
  _vardel_unity_record(VARDEL_UNITY_ALONE ${ARGN})
endfunction()
function(_vardel_unity_record list)
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${list}: ${path} does not exist")
    endif()
    set_property(GLOBAL APPEND PROPERTY ${list} ${path})
  endforeach()
endfunction()

function(_vardel_unity_build target size)
  if(NOT VARDEL_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  set_property(GLOBAL APPEND PROPERTY VARDEL_UNITY_TARGETS ${target})
endfunction()

function(vardel_library target)
  cmake_parse_arguments(A "QT;WIDGET_FREE" "DIR" "LIBS;PUBLIC_LIBS;SUBDIRS" ${ARGN})
  set(sources)
  set(headers)
  foreach(dir IN ITEMS ${A_DIR} LISTS A_SUBDIRS)
    if(NOT IS_ABSOLUTE ${dir})
      set(dir ${A_DIR}/${dir})
    endif()
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    file(GLOB dir_headers CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND sources ${dir_sources})
    list(APPEND headers ${dir_headers})
  endforeach()
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${stub} "")
    set(sources ${stub})
  endif()
  add_library(${target} STATIC ${sources} ${headers})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_LIBS})
  if(A_QT)
    _vardel_automoc(${target})
  endif()
  if(A_WIDGET_FREE)
    vardel_widget_free(${target})
  endif()
  _vardel_share_precompiled_headers(${target} code)
  _vardel_unity_build(${target} ${VARDEL_UNITY_BATCH_SIZE})
endfunction()

# Test programs that link libtorch take most of a second to start (libtorch registers its
# operators), which one process per test would pay again for each of their tests: their tests run
# in VARDEL_TEST_SHARDS processes each, GoogleTest's shards, registered as <program>.shard<i>. Every
# test still runs; a failure shows its shard's output, which names the failing tests, and
# `<program> --gtest_filter=...` runs one alone. The shards are the suite's longest tests: they are
# given a cost, so that CTest starts them first rather than last (on a fresh build, without the
# times of an earlier run, it goes in the order of registration, and these programs come last).
set(VARDEL_SHARDED_TESTS lumagen_tensor_tests lumagen_worker_tests lumagen_zimage_tests lumagen_seedvr2_tests
  lumagen_klein_convert_tests)
set(VARDEL_TEST_SHARDS 4 CACHE STRING "Processes that each libtorch test program's tests run in")

# Qt's meta-object code. Every source whose header declares a Q_OBJECT class ends with
# `#include "moc_<header>.cpp"`, so that code compiles in the source's own unit, where the headers
# it needs are already read. The target's mocs_compilation.cpp is then left without code, and it goes
# without the precompiled header, whose loading would be nearly all of its time.
function(_vardel_automoc target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

function(vardel_tests target)
  cmake_parse_arguments(A "QT" "DIR;WORKING_DIRECTORY;ENVIRONMENT;MAIN" "LIBS;SOURCES;MAIN_OPTIONS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  list(APPEND sources ${A_SOURCES})
  if(NOT sources)
    return()
  endif()
  if(A_MAIN)
    if(NOT A_MAIN MATCHES "^(core|widgets)$")
      message(FATAL_ERROR "vardel_tests(${target}): MAIN is core or widgets, not ${A_MAIN}")
    endif()
    list(APPEND sources ${PROJECT_SOURCE_DIR}/Vardel/support/testing/${A_MAIN}_test_main.cpp)
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_QT OR A_MAIN)
    target_link_libraries(${target} PRIVATE vardel_testing)
  endif()
  if(A_MAIN STREQUAL "widgets")
    target_link_libraries(${target} PRIVATE vardel_components)
  endif()
  foreach(option IN LISTS A_MAIN_OPTIONS)
    if(NOT option MATCHES "^(GUI|VIPS|LIGHT|FONT|ACCESSIBILITY|MEDIA_BACKEND|CALLER_PLATFORM|THREADSAFE_DEATH_TESTS)$")
      message(FATAL_ERROR "vardel_tests(${target}): unknown MAIN_OPTIONS entry ${option}")
    endif()
    target_compile_definitions(${target} PRIVATE VARDEL_TEST_MAIN_${option})
  endforeach()
  # A test program starts once per test: binding every symbol of its hundred-odd libraries at the
  # start (the hardened link's BIND_NOW) costs a quarter of that start. Installed programs keep it.
  if(VARDEL_HARDENING)
    target_link_options(${target} PRIVATE LINKER:-z,lazy)
  endif()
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
    _vardel_automoc(${target})
  endif()
  _vardel_share_precompiled_headers(${target} test)
  _vardel_unity_build(${target} ${VARDEL_UNITY_TEST_BATCH_SIZE})
  if(NOT A_WORKING_DIRECTORY)
    set(A_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(target IN_LIST VARDEL_SHARDED_TESTS)
    math(EXPR last "${VARDEL_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${target}.shard${shard} COMMAND ${target} WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
      set_tests_properties(${target}.shard${shard} PROPERTIES TIMEOUT 900 COST 30 ENVIRONMENT
        "QT_QPA_PLATFORM=offscreen;GTEST_TOTAL_SHARDS=${VARDEL_TEST_SHARDS};GTEST_SHARD_INDEX=${shard};${A_ENVIRONMENT}")
    endforeach()
    return()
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
  # Every test runs marked as a test run (VARDEL_TEST_RUN), and so does every program it starts with
  # the test's environment: a build with diagnostics endpoints sends nothing from the suite. The
  # properties above carry one value each; this file, which CTest reads after the discovered tests'
  # own, gives them the whole environment.
  set(mark ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${mark} "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"QT_QPA_PLATFORM=offscreen;VARDEL_TEST_RUN=1\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${mark})
endfunction()

function(vardel_benchmark target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VARDEL_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} benchmark::benchmark)
  _vardel_share_precompiled_headers(${target} code)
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

# Shared precompiled headers.
#
# Most of a unit's compile time goes to the standard library, Qt and GoogleTest headers. A few host
# targets precompile them once and the application's libraries, tests and benchmarks reuse them
# (REUSE_FROM): one host per optimisation level (the code's flags or the tests' -O0) and per kind of
# target (no Qt, Qt Core, Qt Widgets), chosen by what the target compiles against (its link
# closure without link-only entries). Only stable headers go in, and every file still includes
# what it uses: -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds the same sources without them.
# QtTest stays out: its headers read QT_TESTCASE_BUILDDIR, which differs between test targets, and
# gcc refuses a precompiled header read with a macro defined otherwise. lumagen's targets have
# precompiled headers of their own.
set(VARDEL_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set>
  <stdexcept> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <variant> <vector>)
set(VARDEL_PCH_QT_CORE
  <QtCore/QObject> <QtCore/QString> <QtCore/QStringList> <QtCore/QByteArray> <QtCore/QList>
  <QtCore/QHash> <QtCore/QSet> <QtCore/QVariant> <QtCore/QUuid> <QtCore/QPointer> <QtCore/QTimer>
  <QtCore/QDateTime> <QtCore/QFuture> <QtCore/QPromise> <QtCore/QCoreApplication>)
set(VARDEL_PCH_QT_WIDGETS
  <QtGui/QColor> <QtGui/QImage> <QtGui/QPainter> <QtGui/QPalette> <QtGui/QIcon>
  <QtWidgets/QWidget> <QtWidgets/QApplication> <QtWidgets/QAbstractButton> <QtWidgets/QBoxLayout>
  <QtWidgets/QLabel> <QtWidgets/QPushButton> <QtWidgets/QToolButton> <QtWidgets/QLineEdit>
  <QtWidgets/QMenu>)
set(VARDEL_PCH_TEST <gtest/gtest.h>)
# Options every unit on a shared header is compiled with: -pthread defines _REENTRANT, which the
# C library's headers read, and most targets have it from their thread libraries.
set(VARDEL_PCH_OPTIONS -pthread)
# gcc 12 loses the system-header mark of code inlined from a precompiled header, and so reports
# its known false bounds warnings on the standard library's own string code at -O2 (a copy past a
# short string's buffer on a branch never taken): optimised units on a shared header go without
# these warnings, which a build with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON still gives. Tests are
# compiled at -O0, where they do not arise.
# For the same reason the thread sanitizer's note on the fences inside the standard library and
# Boost.Asio (-Wtsan) would be reported as if it were in this project's code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VARDEL_PCH_CODE_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  if(VARDEL_SANITIZE STREQUAL "thread")
    list(APPEND VARDEL_PCH_OPTIONS -Wno-tsan)
  endif()
endif()

# Records a target for the shared headers; they are assigned once every area has added its targets
# and links, at the end of the top-level directory.
function(_vardel_share_precompiled_headers target kind)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/LocalWorker(/|$)")
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY VARDEL_PCH_TARGETS "${target}|${kind}")
endfunction()

# Whether `target` compiles against `library`: the target's own links, then its dependencies'
# usage requirements (link-only entries of static libraries bring no headers).
function(_vardel_compiles_against target library out)
  set(seen "")
  set(queue ${target})
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    if(current STREQUAL library)
      set(found TRUE)
      break()
    endif()
    if(current STREQUAL target)
      get_target_property(links ${current} LINK_LIBRARIES)
    else()
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(item IN LISTS links)
      if(item MATCHES "\\$<" OR NOT TARGET "${item}")
        continue()
      endif()
      list(APPEND queue ${item})
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_vardel_precompiled_header_host kind profile out)
  set(host vardel_pch_${kind}_${profile})
  if(NOT TARGET ${host})
    # A test host is a program like the tests, so that it is compiled as position-independent
    # executable code as they are (gcc refuses a header made as a library's).
    set(stub ${PROJECT_BINARY_DIR}/precompiled/${host}.cpp)
    if(kind STREQUAL "test")
      file(CONFIGURE OUTPUT ${stub} CONTENT "// The host of a shared precompiled header.\nint main() { return 0; }\n")
      add_executable(${host} ${stub})
    else()
      file(CONFIGURE OUTPUT ${stub} CONTENT "// The host of a shared precompiled header.\n")
      add_library(${host} OBJECT ${stub})
    endif()
    set(headers ${VARDEL_PCH_STD})
    if(profile STREQUAL "core")
      list(APPEND headers ${VARDEL_PCH_QT_CORE})
      target_link_libraries(${host} PRIVATE Qt6::Core)
    elseif(profile STREQUAL "widgets")
      list(APPEND headers ${VARDEL_PCH_QT_CORE} ${VARDEL_PCH_QT_WIDGETS})
      target_link_libraries(${host} PRIVATE Qt6::Widgets)
    endif()
    if(kind STREQUAL "code")
      target_compile_options(${host} PRIVATE ${VARDEL_PCH_CODE_OPTIONS})
    endif()
    if(kind STREQUAL "test")
      list(APPEND headers ${VARDEL_PCH_TEST})
      target_link_libraries(${host} PRIVATE GTest::gtest)
      target_compile_options(${host} PRIVATE ${VARDEL_TEST_OPTIMIZATION})
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
    target_compile_options(${host} PRIVATE ${VARDEL_PCH_OPTIONS})
  endif()
  set(${out} ${host} PARENT_SCOPE)
endfunction()

function(_vardel_assign_precompiled_headers)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  find_package(Qt6 QUIET COMPONENTS Core Widgets)
  get_property(entries GLOBAL PROPERTY VARDEL_PCH_TARGETS)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 kind)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(type ${target} TYPE)
    if(own OR reused)
      continue()
    endif()
    set(profile std)
    _vardel_compiles_against(${target} Qt6::Core core)
    if(core)
      set(profile core)
      _vardel_compiles_against(${target} Qt6::Widgets widgets)
      if(widgets)
        set(profile widgets)
      endif()
    endif()
    # Qt makes every unit that compiles against it position-independent code (-fPIC last); without
    # Qt, a benchmark is compiled as an executable (-fPIE) unlike the libraries: it goes without.
    if(kind STREQUAL "code" AND profile STREQUAL "std" AND type STREQUAL "EXECUTABLE")
      continue()
    endif()
    _vardel_precompiled_header_host(${kind} ${profile} host)
    target_precompile_headers(${target} REUSE_FROM ${host})
    target_compile_options(${target} PRIVATE ${VARDEL_PCH_OPTIONS})
    if(kind STREQUAL "code")
      target_compile_options(${target} PRIVATE ${VARDEL_PCH_CODE_OPTIONS})
    endif()
  endforeach()
endfunction()

# Once every area has added its sources: the files that compile on their own.
function(_vardel_separate_unity_sources)
  get_property(targets GLOBAL PROPERTY VARDEL_UNITY_TARGETS)
  get_property(separate GLOBAL PROPERTY VARDEL_UNITY_SEPARATE)
  get_property(alone GLOBAL PROPERTY VARDEL_UNITY_ALONE)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(together "")
    set(apart "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      set(own "")
      foreach(property SKIP_PRECOMPILE_HEADERS SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS
          COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(own TRUE)
        endif()
      endforeach()
      if(own OR path IN_LIST alone)
        continue()
      elseif(path IN_LIST separate)
        list(APPEND apart ${path})
      else()
        list(APPEND together ${path})
      endif()
    endforeach()
    # The batches, named by their number: unity_N_cxx.cxx, and those of the files kept apart unity_apart_N_cxx.cxx.
    # A file given no batch, or the only one of its kind, is compiled on its own.
    get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    foreach(kind together apart)
      list(LENGTH ${kind} files)
      if(files LESS 2)
        continue()
      endif()
      set(index 0)
      set(count 0)
      foreach(path IN LISTS ${kind})
        if(kind STREQUAL "together")
          set(group ${index})
        else()
          set(group apart_${index})
        endif()
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
        math(EXPR count "${count} + 1")
        if(count EQUAL size)
          set(count 0)
          math(EXPR index "${index} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

function(_vardel_complete_targets)
  _vardel_assign_precompiled_headers()
  _vardel_separate_unity_sources()
endfunction()

get_property(_vardel_pch_deferred GLOBAL PROPERTY VARDEL_PCH_DEFERRED)
if(NOT _vardel_pch_deferred)
  set_property(GLOBAL PROPERTY VARDEL_PCH_DEFERRED TRUE)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _vardel_complete_targets)
endif()

# Shared build settings and the helpers every folder uses: zz_library, zz_test and the check
# zz_require_defined behind them.

set(ZZ_WARNINGS -Wall -Wextra)
set(ZZ_SAN_FLAGS "")
if(ZZ_SANITIZE)
  set(ZZ_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                   -fno-omit-frame-pointer)
elseif(ZZ_TSAN)
  set(ZZ_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(ZZ_SAN_FLAGS)
  add_compile_options(${ZZ_SAN_FLAGS})
  add_link_options(${ZZ_SAN_FLAGS})
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

if(ZZ_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Environment for every test: sanitizers fail loudly; system libraries' own leaks are suppressed.
# A test that needs a suppression of its own appends it to ZZ_ASAN_OPTIONS or ZZ_TSAN_OPTIONS.
set(ZZ_ASAN_OPTIONS
  "detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1")
set(ZZ_TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1")
# The desktop backend reads the keyboard through libxkbcommon-x11, whose one false alarm under
# strict string checks is suppressed by name for every test that may type.
set(ZZ_TEST_ENV
  "ASAN_OPTIONS=${ZZ_ASAN_OPTIONS}:suppressions=${CMAKE_SOURCE_DIR}/platform/desktop/tests/asan_xkbcommon.supp"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
  "TSAN_OPTIONS=${ZZ_TSAN_OPTIONS}")

# zz_require_defined(<name> <dep>...)
# Each folder joins the build after the folders it links: a library not defined yet is a wrong
# folder order or a missing folder, and would otherwise reach the linker as a bare -l<name>.
# Imported names (with ::) and the system's dl library come from find_package and pass.
function(zz_require_defined name)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "::" OR dep STREQUAL "${CMAKE_DL_LIBS}" OR dep MATCHES "^\\$<")
      continue()
    endif()
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${name} links ${dep}, which no folder before it defines")
    endif()
  endforeach()
endfunction()

# zz_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per folder; includes are rooted at the project top (#include "platform/text/utf8.hpp").
function(zz_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  zz_require_defined(${name} ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${ZZ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# zz_test(<name> LABELS <folder> [extra labels] SOURCES ... [DEPS ...] [TIMEOUT s] [ENV ...])
# One test program per folder; each GoogleTest case becomes its own CTest test, listed at test time
# so building stays fast.
function(zz_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT ZZ_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  zz_require_defined(${name} ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZZ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector>)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Labels and environment are lists: passed through gtest_discover_tests they are flattened,
  # so every item after the first becomes a property name of its own. They are set on the
  # discovered tests by a file that CTest includes after the discovery.
  set(_env ${ZZ_TEST_ENV} ${ARG_ENV})
  set(_props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${_props}"
    "foreach(_t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS [==[${ARG_LABELS}]==]\n"
    "    ENVIRONMENT [==[${_env}]==])\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_props}")
endfunction()

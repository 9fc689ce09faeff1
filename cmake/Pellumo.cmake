find_package(PkgConfig REQUIRED)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# pellumo_test(NAME LIBRARY [LABELS ...] SOURCES a_test.cpp ...): one GoogleTest binary beside the code it tests.
# Every test gets the label of its folder, so `ctest -L core` runs one subsystem. Without BUILD_TESTING the
# target still exists for the lines that add to it, but is never built.
function(pellumo_test name)
  cmake_parse_arguments(T "" "LIBRARY" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT BUILD_TESTING)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARY} ${T_LIBS} GTest::gtest_main GTest::gmock)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${folder};${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# pellumo_fuzzer(NAME SOURCE LIBRARY): a libFuzzer target, built only with -DPELLUMO_FUZZ=ON.
function(pellumo_fuzzer name source library)
  if(NOT PELLUMO_FUZZ)
    return()
  endif()
  find_library(PELLUMO_LIBSTDCXX NAMES libstdc++.so.6 stdc++ PATHS /usr/lib/gcc/x86_64-linux-gnu/12 REQUIRED)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${library} ${PELLUMO_LIBSTDCXX})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
include(GoogleTest)

# pellumo_test(NAME LIBRARY [LABELS ...] SOURCES a_test.cpp ...): one GoogleTest binary beside the code it tests.
# Every test gets the label of its folder, so `ctest -L core` runs one subsystem.
function(pellumo_test name)
  cmake_parse_arguments(T "" "LIBRARY" "SOURCES;LABELS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARY} ${T_LIBS} GTest::gtest_main GTest::gmock)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${folder};${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

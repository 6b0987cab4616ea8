# validator_expose(TARGET DIR NAME): lets users of TARGET include the headers
# of DIR as "NAME/header.h", and nothing else. Each area gets an include folder
# of its own in the build tree holding one link NAME -> DIR, so an area sees
# exactly the headers of the areas that it links: an include of an area that is
# not declared fails to compile.
function(validator_expose target dir name)
  set(inc ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${inc})
  file(CREATE_LINK ${dir} ${inc}/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${inc})
endfunction()

# validator_area(NAME DEPS dep... TEST_DEPS dep...): one static library per
# source folder, named after the folder.
# Every *.cpp/*.c in the folder except *_test.cpp goes into the library;
# every *_test.cpp goes into one GoogleTest binary NAME_test run by CTest.
# DEPS are the areas and libraries that the library uses (their headers become
# visible to it); TEST_DEPS those that only the tests use.
function(validator_area name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(NOT srcs)
    # A folder with headers only still makes a (empty) static library.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "// no sources\n")
    set(srcs ${empty})
  endif()
  add_library(${name} STATIC ${srcs})
  validator_expose(${name} ${CMAKE_CURRENT_SOURCE_DIR} ${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
endfunction()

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

# validator_area(NAME PUBLIC_DEPS dep... DEPS dep... TEST_DEPS dep...): one
# static library per source folder, named after the folder.
# Every *.cpp/*.c in the folder except *_test.cpp goes into the library;
# every *_test.cpp goes into one GoogleTest binary NAME_test run by CTest
# (only with VALIDATOR_TESTS).
#
# The areas and libraries that an area uses, in three lists:
#   PUBLIC_DEPS  those whose headers the area's own headers include: a user of
#                the area sees them too (it cannot compile those headers
#                otherwise).
#   DEPS         those that only the area's sources use. They are linked
#                privately: their headers stay invisible to the area's users,
#                so an undeclared include fails at any depth.
#   TEST_DEPS    those that only the tests use.
# The tests see all three lists. scripts/check-includes checks that every
# include of an area's header in a folder is declared in that folder's lists.
function(validator_area name)
  cmake_parse_arguments(A "" "" "PUBLIC_DEPS;DEPS;TEST_DEPS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "validator_area(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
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
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
  if(tests AND VALIDATOR_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_DEPS} ${A_TEST_DEPS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
endfunction()

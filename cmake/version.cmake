# Version and BuildDate texts. "AUTO" takes `git describe` and today's UTC date at
# configure time; any other value (the empty text included) is used as given.
set(VALIDATOR_VERSION "AUTO" CACHE STRING "Version text of the build (AUTO: git describe)")
set(VALIDATOR_BUILD_DATE "AUTO" CACHE STRING "BuildDate text of the build (AUTO: today, UTC)")
set(VALIDATOR_VERSION_TEXT "${VALIDATOR_VERSION}")
set(VALIDATOR_BUILD_DATE_TEXT "${VALIDATOR_BUILD_DATE}")
if(VALIDATOR_VERSION STREQUAL "AUTO")
  set(VALIDATOR_VERSION_TEXT "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE VALIDATOR_VERSION_TEXT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(VALIDATOR_BUILD_DATE STREQUAL "AUTO")
  string(TIMESTAMP VALIDATOR_BUILD_DATE_TEXT "%Y-%m-%d" UTC)
endif()

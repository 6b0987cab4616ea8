# Version and BuildDate texts. "AUTO" takes the project version (the release
# name, MAJOR.MINOR.PATCH, set once in project()) and the build's UTC date
# (SOURCE_DATE_EPOCH when set, for reproducible builds); any other value, the
# empty text included, is used as given.
set(VALIDATOR_VERSION "AUTO" CACHE STRING "Version text of the build (AUTO: the project version)")
set(VALIDATOR_BUILD_DATE "AUTO" CACHE STRING "BuildDate text of the build (AUTO: today, UTC)")
set(VALIDATOR_VERSION_TEXT "${VALIDATOR_VERSION}")
set(VALIDATOR_BUILD_DATE_TEXT "${VALIDATOR_BUILD_DATE}")
if(VALIDATOR_VERSION STREQUAL "AUTO")
  set(VALIDATOR_VERSION_TEXT "${PROJECT_VERSION}")
endif()
if(VALIDATOR_BUILD_DATE STREQUAL "AUTO")
  string(TIMESTAMP VALIDATOR_BUILD_DATE_TEXT "%Y-%m-%d" UTC)
endif()

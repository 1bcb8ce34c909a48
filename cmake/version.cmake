# Writes the header that names this build's version: the project's version,
# and where the sources are a git checkout the commit they were built from
# (git describe, "-dirty" for uncommitted changes). Run at every build, so
# that a new commit shows without configuring again; the header is rewritten
# only when its text changes, so an unchanged build compiles nothing.
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P version.cmake
cmake_minimum_required(VERSION 3.25)
set(KORVELIN_VERSION_TEXT "${VERSION}")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --tags --always --dirty
    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND described)
    string(APPEND KORVELIN_VERSION_TEXT " (git ${described})")
  endif()
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT
  "#pragma once\n\n/// This build's version, as `version` prints it.\ninline constexpr char kVersion[] = \"@KORVELIN_VERSION_TEXT@\";\n"
  @ONLY)

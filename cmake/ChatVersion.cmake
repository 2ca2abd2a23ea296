# SPDX-License-Identifier: MIT
# The version, read from VERSION by the top CMakeLists.txt into project(),
# handed to everything built from it: a C++ constant for --version (link
# `chat_version` and include "chat_version.h") and the manual pages, whose .TH
# line names @PROJECT_VERSION@. What is installed is the filled copy in
# CHAT_MAN_DIR. The files that keep a history of versions (debian/changelog,
# the AppStream metainfo) are checked against it by scripts/release-check.sh,
# a test here and a step of scripts/package.sh.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/VERSION)
configure_file(${CMAKE_CURRENT_LIST_DIR}/chat_version.h.in
               ${PROJECT_BINARY_DIR}/generated/chat_version.h @ONLY)
add_library(chat_version INTERFACE)
target_include_directories(chat_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

set(CHAT_MAN_DIR ${PROJECT_BINARY_DIR}/man)
foreach(page chatroom chatroom-server)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1 ${CHAT_MAN_DIR}/${page}.1 @ONLY)
endforeach()

if(BUILD_TESTING)
  # The programs' --version and the pages as installed name the version of
  # VERSION, as do the files of the release.
  set(chat_release_programs $<TARGET_FILE:chatroom-server>)
  if(CHAT_BUILD_UI)
    list(APPEND chat_release_programs $<TARGET_FILE:chatroom>)
  endif()
  add_test(NAME release_check
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/release-check.sh ${PROJECT_SOURCE_DIR}
                   ${CHAT_MAN_DIR} ${chat_release_programs})
  # The check itself, on a small release with one fault put in at a time.
  add_test(NAME release_check_catches_disagreements
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/release-check-test.sh
                   ${PROJECT_SOURCE_DIR}/scripts/release-check.sh)
endif()

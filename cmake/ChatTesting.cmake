# SPDX-License-Identifier: MIT
# One helper per kind of test, so that a new test program costs one call and is
# always registered with CTest. Call them only under if(BUILD_TESTING): a build
# without tests has neither GoogleTest nor Qt Test.

# chat_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2)
# A GoogleTest program; every test in it is registered with CTest by name.
function(chat_gtest name)
  if(NOT BUILD_TESTING)
    message(FATAL_ERROR "chat_gtest(${name}) outside if(BUILD_TESTING)")
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
endfunction()

# chat_qtest(NAME SOURCES a.cpp LIBS lib1)
# A Qt Test program, run on the offscreen platform so that it needs no display;
# a chatroom-server it starts keeps its history in the build tree, not the user's.
function(chat_qtest name)
  if(NOT BUILD_TESTING)
    message(FATAL_ERROR "chat_qtest(${name}) outside if(BUILD_TESTING)")
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Test)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CHAT_BIN_DIR=${CMAKE_BINARY_DIR}/app;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state"
    TIMEOUT 300)
endfunction()

include(GoogleTest)

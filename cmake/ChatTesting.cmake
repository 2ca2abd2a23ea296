# SPDX-License-Identifier: MIT
# One helper per kind of test, so that a new test program costs one call and is
# always registered with CTest. Call them only under if(BUILD_TESTING): a build
# without tests has neither GoogleTest nor Qt Test.

# chat_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2)
# A GoogleTest program; every test in it is registered with CTest by name.
function(chat_gtest name)
  _chat_test_program(${name} GTEST ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
endfunction()

# chat_qtest(NAME SOURCES a.cpp LIBS lib1)
# A Qt Test program, run on the offscreen platform so that it needs no display;
# a chatroom-server it starts keeps its history in the build tree, not the user's.
function(chat_qtest name)
  _chat_test_program(${name} QTEST ${ARGN})
  add_test(NAME ${name} COMMAND ${name})
  _chat_qtest_environment(${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# The program of a test, KIND GTEST (GoogleTest with its main) or QTEST (Qt
# Test, with moc), built from SOURCES and linked to LIBS.
function(_chat_test_program target kind)
  if(NOT BUILD_TESTING)
    message(FATAL_ERROR "the test program ${target} outside if(BUILD_TESTING)")
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  if(kind STREQUAL "QTEST")
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} Qt6::Test)
  elseif(kind STREQUAL "GTEST")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  else()
    message(FATAL_ERROR "the test program ${target}: no kind ${kind} (GTEST or QTEST)")
  endif()
endfunction()

# What a Qt Test program runs in: the offscreen platform, the build's programs,
# and a state folder in the build tree for any chatroom-server it starts.
function(_chat_qtest_environment test)
  set_tests_properties(${test} PROPERTIES ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;CHAT_BIN_DIR=${CMAKE_BINARY_DIR}/app;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endfunction()

# chat_namespace_test(NAME WRAPPER cmd args
#                     [GTEST|QTEST [PROGRAM target] SOURCES a.cpp LIBS lib1]
#                     [COMMAND cmd args] [TIMEOUT seconds])
# One CTest test run whole inside namespaces of its own: WRAPPER (with-avahi.sh,
# with-veth.sh, unshare ...) runs the test's command there. The command is
# either a program built here from SOURCES (a GoogleTest or a Qt Test program,
# PROGRAM naming its target, by default NAME) or COMMAND as given. It needs
# root, so it is labelled needs-root, which a build that runs as a user leaves
# out; TIMEOUT defaults to 300 s, as a namespace with a daemon takes a while
# to start.
function(chat_namespace_test name)
  if(NOT BUILD_TESTING)
    message(FATAL_ERROR "chat_namespace_test(${name}) outside if(BUILD_TESTING)")
  endif()
  cmake_parse_arguments(ARG "GTEST;QTEST" "PROGRAM;TIMEOUT" "WRAPPER;SOURCES;LIBS;COMMAND" ${ARGN})
  if(NOT ARG_WRAPPER)
    message(FATAL_ERROR "chat_namespace_test(${name}) without a WRAPPER")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_SOURCES)
    if(NOT ARG_PROGRAM)
      set(ARG_PROGRAM ${name})
    endif()
    if(ARG_QTEST)
      set(kind QTEST)
    elseif(ARG_GTEST)
      set(kind GTEST)
    endif()
    _chat_test_program(${ARG_PROGRAM} "${kind}" SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    set(command $<TARGET_FILE:${ARG_PROGRAM}>)
  elseif(ARG_COMMAND)
    set(command ${ARG_COMMAND})
  else()
    message(FATAL_ERROR "chat_namespace_test(${name}) with neither SOURCES nor COMMAND")
  endif()
  add_test(NAME ${name} COMMAND ${ARG_WRAPPER} ${command})
  if(ARG_QTEST)
    _chat_qtest_environment(${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS needs-root)
endfunction()

include(GoogleTest)

# SPDX-License-Identifier: MIT
# Tests of two chatroom processes that chat through their windows.
find_package(Qt6 REQUIRED COMPONENTS Network DBus)
chat_qtest(desktop_chat_tests SOURCES desktop_chat_test.cpp LIBS Qt6::Network chat_testsupport_dbus)
target_include_directories(desktop_chat_tests PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(desktop_chat_tests chatroom)

# The desktop program on the LAN, against a private Avahi daemon in namespaces
# of its own (platform/tests/with-avahi.sh, needs root). Not chat_qtest: the
# command is the wrapper.
add_executable(desktop_lan_tests desktop_lan_test.cpp)
set_target_properties(desktop_lan_tests PROPERTIES AUTOMOC ON)
target_include_directories(desktop_lan_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(desktop_lan_tests PRIVATE Qt6::Network Qt6::Test)
add_dependencies(desktop_lan_tests chatroom)
add_test(NAME desktop_lan_test
  COMMAND ${PROJECT_SOURCE_DIR}/platform/tests/with-avahi.sh $<TARGET_FILE:desktop_lan_tests>)
set_tests_properties(desktop_lan_test PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;CHAT_BIN_DIR=${CMAKE_BINARY_DIR}/app"
  TIMEOUT 300 LABELS needs-root)

# SPDX-License-Identifier: MIT
# Tests of two chatroom processes that chat through their windows.
find_package(Qt6 REQUIRED COMPONENTS Network DBus)
chat_qtest(desktop_chat_tests SOURCES desktop_chat_test.cpp LIBS Qt6::Network chat_testsupport_dbus)
target_include_directories(desktop_chat_tests PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(desktop_chat_tests chatroom)

# The desktop program on the LAN, against a private Avahi daemon in namespaces
# of its own (platform/tests/with-avahi.sh, needs root).
chat_namespace_test(desktop_lan_test QTEST PROGRAM desktop_lan_tests
  WRAPPER ${PROJECT_SOURCE_DIR}/platform/tests/with-avahi.sh
  SOURCES desktop_lan_test.cpp LIBS Qt6::Network)
target_include_directories(desktop_lan_tests PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(desktop_lan_tests chatroom)

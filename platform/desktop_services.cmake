# SPDX-License-Identifier: MIT
# chat_desktop_services: LAN discovery of rooms (Avahi, through
# libavahi-client on the Qt loop) and desktop notifications (QtDBus). QtCore
# and QtDBus only, no Widgets, so the windows and the headless server alike
# can use it. Included from platform/CMakeLists.txt.

find_package(Qt6 REQUIRED COMPONENTS DBus)
find_package(PkgConfig REQUIRED)
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)

add_library(chat_desktop_services STATIC
  avahi_poll.h
  avahi_poll.cpp
  avahi_session.h
  avahi_session.cpp
  room_announcer.h
  room_announcer.cpp
  room_browser.h
  room_browser.cpp
  desktop_notifier.h
  desktop_notifier.cpp)
set_target_properties(chat_desktop_services PROPERTIES AUTOMOC ON)
target_include_directories(chat_desktop_services PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(chat_desktop_services PUBLIC chat_platform Qt6::Core Qt6::DBus PkgConfig::AVAHI_CLIENT)

if(BUILD_TESTING)
  # The adapter alone, on pipes and timers: no daemon needed.
  chat_gtest(platform_avahi_poll_test
    SOURCES tests/avahi_poll_test.cpp
    LIBS chat_desktop_services chat_testsupport)

  # Without any daemon (the test points the system bus address nowhere).
  chat_gtest(platform_room_no_daemon_test
    SOURCES tests/room_no_daemon_test.cpp
    LIBS chat_desktop_services chat_testsupport)

  # Against a real avahi-daemon in network and mount namespaces of its own
  # (tests/with-avahi.sh, needs root): one CTest test, one namespace.
  chat_namespace_test(platform_room_discovery_test GTEST
    WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/tests/with-avahi.sh
    SOURCES tests/room_discovery_test.cpp
    LIBS chat_desktop_services chat_testsupport)

  # Against a private session bus that each test starts, with a stand-in
  # notification service on it.
  chat_gtest(platform_desktop_notifier_test
    SOURCES tests/desktop_notifier_test.cpp
    LIBS chat_desktop_services chat_testsupport chat_testsupport_dbus)
endif()

# SPDX-License-Identifier: MIT
# End-to-end tests of chatroom-server: the real program, raw bytes over loopback.
chat_gtest(server_e2e_tests SOURCES server_e2e_test.cpp LIBS chat_server chat_testsupport)
target_compile_definitions(server_e2e_tests PRIVATE
  CHAT_SERVER_BIN="$<TARGET_FILE:chatroom-server>" CHAT_VERSION="${PROJECT_VERSION}")
add_dependencies(server_e2e_tests chatroom-server)

# The room announced on the LAN, against a private Avahi daemon (needs root).
chat_namespace_test(server_announce_test
  WRAPPER ${PROJECT_SOURCE_DIR}/platform/tests/with-avahi.sh
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/server_announce_test.sh $<TARGET_FILE:chatroom-server>
  TIMEOUT 180)

# Its stderr with the journal's priorities when stderr is the journal.
add_test(NAME server_journal_test
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/server_journal_test.sh $<TARGET_FILE:chatroom-server>)
set_tests_properties(server_journal_test PROPERTIES TIMEOUT 120)

# Its history on a real file in a temporary folder.
chat_gtest(server_history_tests SOURCES server_history_test.cpp
  LIBS chat_server chat_platform chat_testsupport)
target_compile_definitions(server_history_tests PRIVATE CHAT_SERVER_BIN="$<TARGET_FILE:chatroom-server>")
add_dependencies(server_history_tests chatroom-server)

# A member whose machine vanishes with a line in flight, across a veth pair in
# network namespaces of its own (with-veth.sh, needs root); it takes the two
# minutes the system waits.
chat_namespace_test(server_vanish_test GTEST
  WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/with-veth.sh
  SOURCES server_vanish_test.cpp LIBS chat_testsupport)
target_compile_definitions(server_vanish_test PRIVATE
  CHAT_SERVER_BIN="$<TARGET_FILE:chatroom-server>")
add_dependencies(server_vanish_test chatroom-server)

# What the process holds for its send queues under a budget, with members
# that never read.
chat_gtest(server_memory_tests SOURCES server_memory_test.cpp LIBS chat_testsupport)
target_compile_definitions(server_memory_tests PRIVATE CHAT_SERVER_BIN="$<TARGET_FILE:chatroom-server>")
add_dependencies(server_memory_tests chatroom-server)

# Started as its systemd unit starts it: the history in the first of the
# state folders, and the announcer's trouble told under --quiet.
add_test(NAME server_service_start_test
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/server_service_start_test.sh $<TARGET_FILE:chatroom-server>)
set_tests_properties(server_service_start_test PROPERTIES TIMEOUT 120)

# Its options, parsed and described from their table, without the program.
chat_gtest(server_options_tests SOURCES server_options_test.cpp LIBS chat_server_program)

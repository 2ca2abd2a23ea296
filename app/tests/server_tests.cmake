# End-to-end tests of chatroom-server: the real program, raw bytes over loopback.
chat_gtest(server_e2e_tests SOURCES server_e2e_test.cpp LIBS chat_server)
target_compile_definitions(server_e2e_tests PRIVATE
  CHAT_SERVER_BIN="$<TARGET_FILE:chatroom-server>" CHAT_VERSION="${PROJECT_VERSION}")
add_dependencies(server_e2e_tests chatroom-server)

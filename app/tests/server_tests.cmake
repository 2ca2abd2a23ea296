# End-to-end tests of chatroom-server: the real program, raw bytes over loopback.
chat_gtest(server_e2e_tests SOURCES server_e2e_test.cpp)
target_compile_definitions(server_e2e_tests PRIVATE
  CHAT_SERVER_BIN="$<TARGET_FILE:chatroom-server>")
add_dependencies(server_e2e_tests chatroom-server)

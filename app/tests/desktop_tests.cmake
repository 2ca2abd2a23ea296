# Tests of two chatroom processes that chat through their windows.
find_package(Qt6 REQUIRED COMPONENTS Network)
chat_qtest(desktop_chat_tests SOURCES desktop_chat_test.cpp LIBS Qt6::Network)
add_dependencies(desktop_chat_tests chatroom)

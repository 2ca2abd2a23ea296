# Tests of two chatroom processes that chat through their windows.
find_package(Qt6 REQUIRED COMPONENTS Network DBus)
chat_qtest(desktop_chat_tests SOURCES desktop_chat_test.cpp LIBS Qt6::Network Qt6::DBus)
target_include_directories(desktop_chat_tests PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(desktop_chat_tests chatroom)

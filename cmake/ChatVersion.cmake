# SPDX-License-Identifier: MIT
# The version from project() as a C++ constant, so that --version and the
# package metadata can never disagree. Link `chat_version` and include
# "chat_version.h".
configure_file(${CMAKE_CURRENT_LIST_DIR}/chat_version.h.in
               ${PROJECT_BINARY_DIR}/generated/chat_version.h @ONLY)
add_library(chat_version INTERFACE)
target_include_directories(chat_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

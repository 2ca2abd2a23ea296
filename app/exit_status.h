// SPDX-License-Identifier: MIT
#pragma once

// The exit statuses of chatroom and chatroom-server, one set for both, so that
// a script or a service manager reads them alike. 0 is a normal end.

namespace chat {

// The command line holds an option the program does not know, or a bad value.
inline constexpr int kExitBadArguments = 2;
// chatroom-server could not listen on its port and address.
inline constexpr int kExitCannotListen = 1;

}  // namespace chat

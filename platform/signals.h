// SPDX-License-Identifier: MIT
#pragma once

namespace chat {

// Makes SIGINT and SIGTERM end the running QCoreApplication's event loop
// (QCoreApplication::quit), so that the program leaves through its normal exit
// and closes its sockets. Call once, after the application object exists; the
// signal itself only writes to a pipe that the loop watches.
void QuitOnTerminationSignals();

}  // namespace chat

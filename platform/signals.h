// SPDX-License-Identifier: MIT
#pragma once

namespace chat {

// Makes SIGINT and SIGTERM end the running QCoreApplication's event loop
// (QCoreApplication::quit), so that the program leaves through its normal exit
// and closes its sockets. Call once, after the application object exists; the
// signal itself only writes to a pipe that the loop watches.
void QuitOnTerminationSignals();

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE
// instead of ending the process (SIGPIPE ignored): a server whose stderr
// nobody reads any more must go on serving. Call once, at start.
void IgnoreBrokenPipes();

}  // namespace chat

#pragma once
// The program's entry: command line, runtime, configuration, logging, server.

namespace tollwick::app {

// Runs tollwick and returns the process exit status: 0 for help and version, 2 for usage
// errors, 1 when the configuration, the first log file, the server's construction or its
// binding fails (with the message on standard error). Serving returns only after a graceful
// stop (server.shutdown-grace-secs above 0, then SIGTERM or SIGINT), with 0.
int run_main(int argc, char** argv);

}  // namespace tollwick::app

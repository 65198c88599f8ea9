#pragma once

namespace lumagen {

// The process entry of lumagen: ignores SIGPIPE, blocks SIGTERM in every thread and reads it
// through a signalfd, runs the worker on standard input and output, and returns its exit status.
int workerMain(int argc, char** argv);

}  // namespace lumagen

#pragma once

#include <cstdio>
#include <optional>

namespace lumagen {

// The process entry of lumagen: ignores SIGPIPE, blocks SIGTERM in every thread and reads it
// through a signalfd, runs the worker on standard input and output, and returns its exit status.
int workerMain(int argc, char** argv);

// The answer to --help and --version (written to `out`, status 0) or to any other argument (a line on
// `err`, status 1); nothing without arguments, when the worker runs its protocol.
std::optional<int> answerCommandLine(int argc, char** argv, std::FILE* out, std::FILE* err);
const char* commandLineUsage();

}  // namespace lumagen

#include "LocalWorker/worker/worker_main.h"

int main(int argc, char** argv) { return lumagen::workerMain(argc, argv); }

// transfer-sim: a transfer server for tests, demos and benchmarks.
#include "sim_app.h"

int main(int argc, char** argv) { return sim::RunSimulator(argc, argv); }

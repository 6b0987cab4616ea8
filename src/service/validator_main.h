// ValidatorMain: runs the validation pipeline from start to an orderly stop.
//
// Thread-safety: runs on the caller's thread and starts the worker threads;
// returns after every one of them has been joined.
#pragma once

#include "conf/config.h"
#include "service/sync.h"

namespace service {

// Starts the polling workers, the script workers and the update worker, waits
// for `exit_signal`, then stops them in order and logs "Validator stopped".
void ValidatorMain(const conf::Config& config, Event* exit_signal);

}  // namespace service

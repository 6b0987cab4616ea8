// How long the verdicts of a server may go undelivered before its polling
// worker lists no more files from it: half of the lease that the transfer
// servers give a listed file, which the operator names in whole seconds in
// the environment variable VALIDATOR_SERVER_LEASE (default 60 s). Half, so
// that a file listed just before the holding starts still has half of its
// lease left to be reported once delivery works again.
//
// Thread-safety: plain functions; they read the environment.
#pragma once

#include <chrono>
#include <string>

#include "util/status.h"

namespace service {

inline constexpr char kServerLeaseVariable[] = "VALIDATOR_SERVER_LEASE";
inline constexpr std::chrono::seconds kDefaultServerLease{60};

// The bound for a lease given as `text` (whole seconds from 2 to 86400);
// an error naming the variable and the value otherwise.
util::Result<std::chrono::milliseconds> DeliveryBoundFor(const std::string& text);

// The bound from VALIDATOR_SERVER_LEASE: unset or empty gives half of the
// default lease; a bad value is logged as a warning and the default is used.
std::chrono::milliseconds DeliveryBoundFromEnvironment();

}  // namespace service

// The private pool of trusted root certificates of one HTTP client, read from
// PEM files.
//
// Thread-safety: LoadRootPool is a pure function of the files; the pool is a
// plain value.
#pragma once

#include <string>
#include <vector>

#include "client/request_log.h"

namespace client {

struct RootPool {
  // True once a configured file could be read: from then on only the pool's
  // certificates are trusted, not the system's.
  bool exists = false;
  // The usable certificates, re-encoded as PEM one after the other.
  std::string pem;
  int count = 0;
};

// Reads each file in order and adds every PEM certificate in it ("CERTIFICATE"
// blocks that parse as X.509). An unreadable file is reported on `log` as
// "ERROR <reason>" and skipped; blocks that are not usable certificates are
// skipped silently. A name that is not a regular file (a FIFO, a device, a
// directory) counts as unreadable; it is never waited on.
RootPool LoadRootPool(const std::vector<std::string>& paths, const ClientLogger& log);

}  // namespace client

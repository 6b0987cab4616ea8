/*
 * Keeps one process-wide roots path behind a mutex; readers get their own copy, so a later set
 * cannot change it under them.
 */
#include "client/test_hooks.h"

#include <mutex>

#include "client/test_hooks_internal.h"

namespace client::test_hooks {

namespace {

std::mutex g_mu;
std::string g_system_roots;  // guarded by g_mu

}  // namespace

void SetSystemRootsForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_system_roots = std::move(path);
}

std::string SystemRootsForTesting() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_system_roots;
}

}  // namespace client::test_hooks

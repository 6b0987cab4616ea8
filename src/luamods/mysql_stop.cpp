#include "luamods/mysql_stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <lua.hpp>
#include <memory>
#include <new>
#include <thread>

#include "luamods/script_stop.h"
#include "scriptmod/script_context.h"
#include "util/mutex.h"

namespace luamods {

class MysqlWatcher : public scriptmod::ContextHelper {
 public:
  explicit MysqlWatcher(const ScriptStop& stop)
      : stop_(stop.event()), grace_(stop.grace()), wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~MysqlWatcher() override {
    {
      util::MutexLock lock(&mu_);
      quit_ = true;
    }
    cv_.NotifyAll();
    if (wake_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }
  MysqlWatcher(const MysqlWatcher&) = delete;
  MysqlWatcher& operator=(const MysqlWatcher&) = delete;

  void Register(int fd) EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      fd_ = fd;
    }
    cv_.NotifyAll();
  }
  void Unregister() EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    fd_ = -1;
  }

 private:
  bool Quitting() EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    return quit_;
  }

  // Sleeps up to `ms` (-1: without limit), waking early on the stop's
  // descriptor (when `watch_stop`) or on the way out.
  void Sleep(int ms, bool watch_stop) {
    int stop_fd = watch_stop ? stop_->Descriptor() : -1;
    if (stop_fd < 0 && watch_stop) ms = 100;  // no descriptor: look again soon
    pollfd fds[2] = {{wake_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    ::poll(fds, 2, ms);
  }

  void Run() EXCLUDES(mu_) {
    while (!stop_->IsRaised()) {
      if (Quitting()) return;
      Sleep(-1, true);
    }
    for (;;) {
      if (Quitting()) return;
      auto left = stop_->RaisedAt() + grace_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      Sleep(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()), false);
    }
    util::MutexLock lock(&mu_);
    for (;;) {
      if (quit_) return;
      if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        fd_ = -1;
      }
      cv_.Wait(&mu_);
    }
  }

  // Constant after construction.
  const pipeline::Event* stop_;
  const std::chrono::milliseconds grace_;
  const int wake_;

  util::Mutex mu_;
  util::CondVar cv_;  // wakes the thread once the stop's grace is over
  // The connection's socket, which the thread shuts down past the grace.
  int fd_ GUARDED_BY(mu_) = -1;
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

namespace {

// The state's watcher, made on first use and owned by the state's context;
// null without a stop to watch.
MysqlWatcher* WatcherOf(lua_State* L) {
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  if (context == nullptr || context->stop().event() == nullptr) return nullptr;
  if (context->mysql_watcher() == nullptr) {
    context->set_mysql_watcher(std::make_unique<MysqlWatcher>(context->stop()));
  }
  return static_cast<MysqlWatcher*>(context->mysql_watcher());
}

}  // namespace

MysqlStopWatch::MysqlStopWatch(lua_State* L, MYSQL* conn) {
  watcher_ = WatcherOf(L);
  if (watcher_ == nullptr) return;
  const int fd = static_cast<int>(mysql_get_socket(conn));
  if (fd < 0) {
    watcher_ = nullptr;
    return;
  }
  watcher_->Register(fd);
}

MysqlStopWatch::~MysqlStopWatch() {
  if (watcher_ != nullptr) watcher_->Unregister();
}

}  // namespace luamods

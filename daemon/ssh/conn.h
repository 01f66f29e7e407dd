// One admitted SSH connection and its channels (internal to the SSH service).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/actlog/app.h"
#include "daemon/enforcer.h"
#include "daemon/rules/rules.h"
#include "daemon/ssh/server.h"
#include "lib/base/tasks.h"
#include "lib/ssh/connection.h"

namespace vel::daemon {

// A connection's channel slots: taken without waiting, given back when the channel's handler ends.
class slots {
 public:
  explicit slots(int n) : free_(n) {}
  bool take() {
    int f = free_.load();
    while (f > 0) {
      if (free_.compare_exchange_weak(f, f - 1)) return true;
    }
    return false;
  }
  void give() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

// Gives a slot back once, when released or destroyed.
class slotHold {
 public:
  slotHold() = default;
  explicit slotHold(slots* s) : s_(s) {}
  slotHold(slotHold&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  slotHold& operator=(slotHold&& o) noexcept {
    release();
    s_ = std::exchange(o.s_, nullptr);
    return *this;
  }
  ~slotHold() { release(); }
  void release() {
    if (s_) std::exchange(s_, nullptr)->give();
  }

 private:
  slots* s_ = nullptr;
};

class sshConn : public BoundConn, public std::enable_shared_from_this<sshConn> {
 public:
  sshConn(std::shared_ptr<SSHServer> d, std::shared_ptr<connector::Conn> net, std::string address);

  // ---- BoundConn (lease application and the admission watch) ----
  const binding& Binding() const override { return b_; }
  bool HasVisit() const override { return visit != nullptr; }
  void Close() override;

  // Registration: joins the registry and opens the visit; a refusal when the connection may not stay.
  Result<void> registerConn(const admission& adm, const std::string& app);
  void unregister();

  void keepalive();
  // The channels of the connection until it ends (or ctx does); each runs as a task of `tasks`.
  void dispatch(const Context& ctx);

  // ---- channels ----
  struct opened {
    admission adm;
    slotHold slot;
  };
  std::optional<opened> open(ssh::NewChannel& nc);
  Result<admission> admitChannel();
  void reject(ssh::NewChannel& nc, uint32_t code, const Error& err);
  void forward(ssh::NewChannel nc);
  void models(ssh::NewChannel nc);
  void session(ssh::NewChannel nc);

  // The target's rules under an admission (none when it carries none); an error when they cannot be read.
  static Result<std::shared_ptr<const Rules>> rulesOf(const admission& adm);

  std::shared_ptr<SSHServer> d;
  std::shared_ptr<connector::Conn> net;
  std::string address;
  binding b_;                    // copied from the admission during authentication, then never changed
  std::shared_ptr<Visit> visit;  // set under the daemon lock by registerConn
  slots free{kChannelSlots};
  Context done;  // raised (ended) once, by handle, after the SSH connection has closed
  Canceler raiseDone;
  TaskGroup tasks;  // keep-alive and channel handlers, joined when the connection's handling ends

  void setSSH(std::shared_ptr<ssh::Connection> c);
  std::shared_ptr<ssh::Connection> ssh();

 private:
  std::mutex sshMu_;
  std::shared_ptr<ssh::Connection> ssh_;
};

}  // namespace vel::daemon

#pragma once
// The connections of the bridge's HTTP server.  The library would give every
// accepted connection a worker thread from the start, so a client that opens
// connections and sends nothing, or a request head one line at a time, holds
// a worker for as long as it likes.  Here a connection costs a worker only
// once a whole request head has arrived:
//
// - One gate thread waits (poll) on every connection that is between
//   requests: a fresh one, a kept-alive one, or one being closed.  A head must
//   begin within the idle limit and be complete within the head limit of its
//   first byte and within `head_max` bytes; otherwise the connection is
//   closed.  Above `max_connections` the gate closes its longest-waiting
//   connection, so a flood of idle or slow connections never keeps the page
//   from connecting.
// - A complete head goes to one of two worker pools: the page's, when the
//   head carries the launch token (commands, the event stream), else the
//   public one (the page's files, refusals).  A client without the token can
//   never occupy a worker the page's commands need.
// - A request answered without reading its body (a refusal) ends its
//   connection: the answer is sent, the sending side shut, and what the
//   client still sends is read and dropped by the gate for a short while, so
//   the client sees the answer rather than a reset.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "platform/bridge.h"

namespace tv {

// Whether a complete request head carries the launch token (the page's pool).
using HeadClassifier = std::function<bool(std::string_view head)>;

class BridgeHttpServer : public httplib::Server {
 public:
  BridgeHttpServer(BridgeLimits limits, HeadClassifier is_page);
  ~BridgeHttpServer() override;

  // The library listens with a backlog of 5; a burst of connections would
  // then be dropped by the kernel and retried a second later.  Call after a
  // successful bind.
  void widen_backlog();
  // After stop() and the end of the accept loop: closes every connection and
  // ends the workers.  Safe to call more than once.
  void close_connections();

  // From a handler on a worker: the request's body stays unread (or partly
  // read), so its connection ends after the answer.  The answer says so.
  static void close_after_answer(httplib::Response& res);

 private:
  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;

  bool process_and_close_socket(socket_t sock) override;
  void run_gate();
  void hand_to_gate(ConnPtr c);
  void dispatch(ConnPtr c, size_t head_len);
  void serve(ConnPtr c);
  bool track_active(int fd, bool add);

  BridgeLimits limits_;
  HeadClassifier is_page_;
  std::atomic<bool> closing_{false};
  std::atomic<size_t> public_backlog_{0};

  std::mutex mu_;  // guards inbox_, active_, closed_
  bool closed_ = false;
  std::vector<ConnPtr> inbox_;
  std::set<int> active_;
  int wake_fd_ = -1;
  std::thread gate_;

  std::unique_ptr<ThreadPool> page_pool_;
  std::unique_ptr<ThreadPool> public_pool_;
};

}  // namespace tv

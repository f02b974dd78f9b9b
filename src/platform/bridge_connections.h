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
// - A complete head goes to one of the worker pools.  Without the launch
//   token, to the public one (the page's files, refusals): a client without
//   the token can never occupy a worker the page needs.  With it, by what
//   the request will hold its worker for: the page's quick commands (those
//   of the main mode) and platform operations to the page's workers, the
//   commands that wait on the network or on long work (the pool and runtime
//   modes) to the long calls' workers, an event stream, open for as long as
//   the page is, to the streams' workers.  So neither open streams nor slow
//   calls ever keep a quick command waiting.
// - Nor can a slow body with the token: the gate reads the body of a
//   command up to `gate_body_max` bytes itself, within the request's
//   bound and `io` without progress, and hands the request on once it is
//   whole.  A longer body, one in chunks or one sent after "100 Continue"
//   is read by a pool of its own, the uploads', so it holds no worker of the
//   commands either.  How many connections read a body at the gate is
//   bounded on its own, so neither kind of connection crowds out the other.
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

// Where a complete request head goes.
struct HeadPlan {
  enum class Pool { public_workers, page_workers, long_call_workers, stream_workers, upload_workers };
  Pool pool = Pool::public_workers;
  // With any pool but the public and the uploads' one: the bytes of body
  // the gate reads before the request goes on (its declared length, at
  // most `gate_body_max`).
  size_t body = 0;
};
using HeadClassifier = std::function<HeadPlan(std::string_view head)>;

// Calls `field` with the name and the value (blanks trimmed) of each header
// field of a raw request head (the request line excluded).
void for_each_head_field(std::string_view head,
                         const std::function<void(std::string_view name, std::string_view value)>& field);

class BridgeHttpServer : public httplib::Server {
 public:
  BridgeHttpServer(BridgeLimits limits, HeadClassifier plan);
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
  // Hands a connection with a complete head on, or gives it back when
  // the gate is to read its body first.
  ConnPtr dispatch(ConnPtr c, size_t head_len);
  // Queues the connection's request for a worker of `pool`.
  void submit(HeadPlan::Pool pool, ConnPtr c);
  void serve(ConnPtr c);
  bool track_active(int fd, bool add);

  BridgeLimits limits_;
  HeadClassifier plan_;
  std::atomic<bool> closing_{false};
  std::atomic<size_t> public_backlog_{0};

  std::mutex mu_;  // guards inbox_, active_, closed_
  bool closed_ = false;
  std::vector<ConnPtr> inbox_;
  std::set<int> active_;
  int wake_fd_ = -1;
  std::thread gate_;

  std::unique_ptr<ThreadPool> page_pool_;
  std::unique_ptr<ThreadPool> long_call_pool_;
  std::unique_ptr<ThreadPool> stream_pool_;
  std::unique_ptr<ThreadPool> public_pool_;
  std::unique_ptr<ThreadPool> upload_pool_;
};

}  // namespace tv

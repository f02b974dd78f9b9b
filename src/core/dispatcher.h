#pragma once
// The command dispatcher: the table of every command the interface may call,
// the registry of the bodies that are built, the argument reader with its
// refusal texts, and the three run modes.
#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/json.h"

namespace tv {

enum class Mode { main, pool, runtime };

enum class ArgKind {
  integer,         // JSON integer in signed 64-bit range
  nonneg_integer,  // JSON integer from 0 up
  text,
  flag,
  list_integer,
  list_text,
  pair,    // [integer, text]
  record,  // a record read by the command's own reader
};

struct ArgSpec {
  std::string key;  // camelCase key as sent
  ArgKind kind;
  bool optional = false;
  std::string record;  // record type name for ArgKind::record
};

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  Mode mode;
};

// The complete command table, in table order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command_spec(const std::string& name);

// Reads a record argument into a value the body takes out with Args::record<T>.
using RecordParser = std::function<Result<std::any>(const json&)>;

// The read arguments of one call.
class Args {
 public:
  int64_t i64(const std::string& key) const;
  std::optional<int64_t> opt_i64(const std::string& key) const;
  const std::string& str(const std::string& key) const;
  std::optional<std::string> opt_str(const std::string& key) const;
  bool flag(const std::string& key) const;
  std::optional<bool> opt_flag(const std::string& key) const;
  std::vector<int64_t> i64_list(const std::string& key) const;
  std::vector<std::string> str_list(const std::string& key) const;
  std::optional<std::pair<int64_t, std::string>> opt_pair(const std::string& key) const;
  template <class T>
  const T& record(const std::string& key) const {
    return std::any_cast<const T&>(values_.at(key));
  }
  void set(const std::string& key, std::any v) { values_[key] = std::move(v); }
  bool has(const std::string& key) const {
    auto it = values_.find(key);
    return it != values_.end() && it->second.has_value();
  }

 private:
  std::map<std::string, std::any> values_;
};

// A command body: its value as JSON, or one failure text.
using Body = std::function<Result<ojson>(AppState&, const Args&)>;

// A command as its subsystem registers it: the name of a table entry, whose
// arguments and run mode come from the table, and the body.  Bodies are the
// entries of each subsystem's registration list, keyed by the command's
// name; a body reads its arguments and calls one typed function.
struct CommandBody {
  std::string name;
  Body body;
  std::map<std::string, RecordParser> records = {};  // readers of record arguments, by key
};

// The reader of a record argument from the record's own JSON reader.
template <class T>
RecordParser record_reader(Result<T> (*reader)(const json&)) {
  return [reader](const json& v) -> Result<std::any> {
    auto r = reader(v);
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  };
}

// The answer of a command whose work has no value: null, or the failure.
inline Result<ojson> null_on_success(const Status& s) {
  if (!s) return std::unexpected(s.error());
  return ojson(nullptr);
}

// The answer of a command whose work has a plain value: the value as JSON,
// or the failure.
template <class T>
Result<ojson> value_or_failure(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return ojson(std::move(*r));
}

struct Registration {
  CommandSpec spec;  // the table's entry
  Body body;
  std::map<std::string, RecordParser> records;  // by argument key
};

// One answer of one call: exactly one of value (JSON text) or error text.
struct Answer {
  bool ok = false;
  std::string value_json;  // when ok
  std::string error;       // when !ok
};

using Reply = std::function<void(Answer)>;

// A pool of blocking threads.  It starts with none and adds one whenever a
// task is queued that no waiting thread will take, up to `max_threads`; a
// thread, once started, stays until the pool ends.  So a task never waits
// for another one while the pool is below its size, and an idle program
// holds only the threads it has needed.
class ThreadPool {
 public:
  explicit ThreadPool(size_t max_threads);
  ~ThreadPool();
  // Tasks still queued when the pool ends are dropped.
  void submit(std::function<void()> task);
  size_t started_threads();
  // Threads waiting for a task.
  size_t waiting_threads();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> threads_;
  size_t max_threads_;
  size_t waiting_ = 0;  // threads waiting for a task
  bool stop_ = false;
};

class Dispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<AppState> state, size_t pool_threads = 32);
  ~Dispatcher();

  // Registers a body under its table entry; fails when the name is not in
  // the table, is registered already, or a record argument has no reader.
  Status add(CommandBody c);
  Status add_all(std::vector<CommandBody> list);
  std::vector<CommandSpec> registered_specs() const;

  // Handles one call.  false: no such command (the caller answers
  // "Command {name} not found").  true: `reply` is called exactly once.
  // The arguments travel with the task (moved, not copied: they can be as
  // large as the bridge's body limit).
  bool dispatch(const std::string& name, std::string args_json, Reply reply);

  // Convenience for callers that wait: answers "Command {name} not found"
  // itself.
  Answer call(const std::string& name, const std::string& args_json);

  // Runs a body on the pool of blocking threads and waits for its result.
  Result<ojson> run_blocking(std::function<Result<ojson>()> body);

 private:
  std::shared_ptr<AppState> state_;
  std::map<std::string, Registration> registry_;
  ThreadPool pool_;
  ThreadPool main_;  // the one serial executor of main-mode commands
};

// The refusal of an unreadable argument.
std::string invalid_args_text(const std::string& key, const std::string& command,
                              const std::string& cause);

}  // namespace tv

/*
 * Turns a named call with JSON arguments into one answer. dispatch looks up the registration,
 * wraps the reply in a once-only guard and queues a task on the one-thread main pool or on the
 * shared pool, according to the command's mode. The task reads the arguments against the command
 * table's spec into Args, runs the body and replies with its JSON or its error text. ThreadPool
 * starts threads on demand up to its size and drops queued tasks when destroyed, and the guard
 * then answers those calls as cancelled. registry_ is read without a lock, so every add must come
 * before the first dispatch.
 */
#include "core/dispatcher.h"

#include <algorithm>
#include <atomic>

#include "core/guard.h"

namespace tv {

// Example: key "id", command "get_draft", cause C gives "invalid args `id` for command
// `get_draft`: C".
std::string invalid_args_text(const std::string& key, const std::string& command,
                              const std::string& cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// ---- Args -------------------------------------------------------------------

int64_t Args::i64(const std::string& key) const { return std::any_cast<int64_t>(values_.at(key)); }
// Each accessor casts the std::any that read_args stored for the key. A key never set throws
// std::out_of_range, and a type other than the stored one throws std::bad_any_cast; run_call
// answers either as an internal error.
std::optional<int64_t> Args::opt_i64(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return std::any_cast<int64_t>(values_.at(key));
}
const std::string& Args::str(const std::string& key) const {
  return std::any_cast<const std::string&>(values_.at(key));
}
std::optional<std::string> Args::opt_str(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return std::any_cast<const std::string&>(values_.at(key));
}
bool Args::flag(const std::string& key) const { return std::any_cast<bool>(values_.at(key)); }
std::optional<bool> Args::opt_flag(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return std::any_cast<bool>(values_.at(key));
}
std::vector<int64_t> Args::i64_list(const std::string& key) const {
  return std::any_cast<const std::vector<int64_t>&>(values_.at(key));
}
std::vector<std::string> Args::str_list(const std::string& key) const {
  return std::any_cast<const std::vector<std::string>&>(values_.at(key));
}
std::optional<std::pair<int64_t, std::string>> Args::opt_pair(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return std::any_cast<const std::pair<int64_t, std::string>&>(values_.at(key));
}

// ---- ThreadPool ---------------------------------------------------------------

ThreadPool::ThreadPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Tasks still queued are dropped; their reply guards answer "cancelled".
    q_.clear();
  }
  // stop_ was set under the mutex first, so each woken worker finds the queue empty and returns,
  // and every join finishes.
  cv_.notify_all();
  // No thread starts once stop_ is set, so the list no longer changes.
  for (auto& t : threads_) t.join();
}

// waiting_ counts the threads blocked in the wait; submit compares it with the queue length to
// decide whether to start another thread.
void ThreadPool::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      --waiting_;
      // The wait returns on an empty queue only once stop_ is set, and the destructor has cleared
      // the queue by then, so no task runs after stop.
      if (q_.empty()) return;
      task = std::move(q_.front());
      q_.pop_front();
    }
    // A throwing task must not end this thread, and with it the process.
    guarded("pool task", task);
  }
}

// After stop a task is dropped at once, and its call is answered as cancelled when nothing else
// holds its reply guard.
void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    // Example: size 4, two threads started and both waiting: a second queued task makes 2, not
    // above 2, so no thread starts; a third makes 3 and starts a third thread.
    q_.push_back(std::move(task));
    // Every waiting thread takes one queued task; a task beyond them gets a
    // new thread while the pool is below its size.
    if (q_.size() > waiting_ && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
  }
  cv_.notify_one();
}

// Both counts are read under the mutex and are only a snapshot once they are returned.
size_t ThreadPool::started_threads() {
  std::lock_guard lk(mu_);
  return threads_.size();
}

size_t ThreadPool::waiting_threads() {
  std::lock_guard lk(mu_);
  return waiting_;
}

// ---- Reading arguments --------------------------------------------------------

namespace {

// Numbers every reply guard and every run_blocking task, so a cancellation text names which task
// was lost.
std::atomic<uint64_t> g_task_counter{0};

// Answers the call exactly once: the first answer wins; a call whose task
// was dropped without answering is answered as cancelled.
class ReplyOnce {
 public:
  explicit ReplyOnce(Reply r) : reply_(std::move(r)), id_(++g_task_counter) {}
  // Runs when the last task holding the guard is destroyed, after running or after being dropped;
  // guarded keeps a throwing reply from leaving a destructor.
  ~ReplyOnce() {
    if (!done_.exchange(true))
      guarded("cancelled call's reply",
              [&] { reply_(Answer{false, "", fmt::format("task {} was cancelled", id_)}); });
  }
  // exchange lets exactly one of answer and the destructor send, even when they race; every later
  // answer is dropped.
  void answer(Answer a) {
    if (!done_.exchange(true)) reply_(std::move(a));
  }

 private:
  Reply reply_;
  uint64_t id_;
  std::atomic<bool> done_{false};
};

// Converts one JSON value into the type the matching Args accessor casts back: int64_t for both
// integer kinds, std::string, bool, the two vectors, pair<int64_t, std::string>, or whatever the
// record reader returns.
Result<std::any> read_one(const ArgSpec& spec, const json& v, const RecordParser* rec) {
  switch (spec.kind) {
    case ArgKind::integer: {
      TV_ASSIGN(int64_t i, json_to_i64(v));
      return std::any(i);
    }
    case ArgKind::nonneg_integer: {
      TV_ASSIGN(uint64_t u, json_to_nonneg(v));
      // Example: 9223372036854775808 may be read as unsigned but exceeds INT64_MAX and is refused,
      // so the stored int64_t never turns negative.
      if (u > static_cast<uint64_t>(INT64_MAX))
        return failf("invalid value: integer `{}`, expected usize", u);
      return std::any(static_cast<int64_t>(u));
    }
    case ArgKind::text: {
      TV_ASSIGN(std::string s, json_to_string(v));
      return std::any(std::move(s));
    }
    case ArgKind::flag: {
      TV_ASSIGN(bool b, json_to_bool(v));
      return std::any(b);
    }
    case ArgKind::list_integer: {
      if (!v.is_array()) return failf("invalid type: {}, expected a sequence", describe_json(v));
      std::vector<int64_t> out;
      // The first element that fails ends the whole list with its error; an empty array gives an
      // empty list.
      for (const auto& e : v) {
        TV_ASSIGN(int64_t i, json_to_i64(e));
        out.push_back(i);
      }
      return std::any(std::move(out));
    }
    case ArgKind::list_text: {
      if (!v.is_array()) return failf("invalid type: {}, expected a sequence", describe_json(v));
      std::vector<std::string> out;
      for (const auto& e : v) {
        TV_ASSIGN(std::string s, json_to_string(e));
        out.push_back(std::move(s));
      }
      return std::any(std::move(out));
    }
    case ArgKind::pair: {
      if (!v.is_array()) return failf("invalid type: {}, expected a tuple of size 2", describe_json(v));
      if (v.size() != 2) return failf("invalid length {}, expected a tuple of size 2", v.size());
      TV_ASSIGN(int64_t i, json_to_i64(v[0]));
      TV_ASSIGN(std::string s, json_to_string(v[1]));
      return std::any(std::make_pair(i, std::move(s)));
    }
    case ArgKind::record: {
      // Dispatcher::add already refuses a record argument without a reader, so this answers a call
      // rather than crashing if that check is passed by.
      if (!rec || !*rec) return fail("no reader for this record");
      return (*rec)(v);
    }
  }
  return fail("unknown argument kind");
}

// Keys in the JSON that the spec does not name are ignored; only declared arguments are read, in
// the table's order.
Result<Args> read_args(const Registration& reg, const std::string& args_json) {
  const std::string& cmd = reg.spec.name;
  json obj = json::object();
  // An empty argument text counts as an empty object, so a command whose arguments are all
  // optional can be called with none.
  if (!args_json.empty()) {
    auto parsed = parse_json_strict(args_json);
    // Errors about the text as a whole are put on the first declared key, which is empty for a
    // command without arguments.
    std::string first_key = reg.spec.args.empty() ? "" : reg.spec.args.front().key;
    if (!parsed) return fail(invalid_args_text(first_key, cmd, parsed.error()));
    if (!parsed->is_object())
      return fail(invalid_args_text(first_key, cmd,
                                    fmt::format("invalid type: {}, expected a map",
                                                describe_json(*parsed))));
    obj = std::move(*parsed);
  }
  Args args;
  for (const auto& spec : reg.spec.args) {
    auto it = obj.find(spec.key);
    bool absent = it == obj.end();
    if (!absent && it->is_discarded())
      return fail(invalid_args_text(spec.key, cmd, fmt::format("duplicate field `{}`", spec.key)));
    // Null counts as absent only for optional arguments; a required argument given as null goes on
    // to read_one and fails there.
    if (spec.optional && (absent || it->is_null())) {
      args.set(spec.key, std::any());
      continue;
    }
    if (absent)
      return fail(invalid_args_text(
          spec.key, cmd, fmt::format("command {} missing required key {}", cmd, spec.key)));
    // Record readers are looked up by the argument's key, not by the record type named in the
    // table.
    auto rit = reg.records.find(spec.key);
    auto v = read_one(spec, *it, rit == reg.records.end() ? nullptr : &rit->second);
    if (!v) return fail(invalid_args_text(spec.key, cmd, v.error()));
    args.set(spec.key, std::move(*v));
  }
  return args;
}

// Reads the arguments and runs the body; answers through `once` whatever
// happens, a throwing body included.
void run_call(AppState& state, const Registration& reg, const std::string& args_json,
              ReplyOnce& once) {
  // The catch blocks cover throws from read_args, from the body and from the Args accessors it
  // calls, such as bad_any_cast.
  try {
    auto args = read_args(reg, args_json);
    if (!args) {
      once.answer(Answer{false, "", args.error()});
      return;
    }
    auto r = reg.body(state, *args);
    if (r) {
      // Success carries the body's result serialised by dump_json with an empty error; failure
      // carries only the error text.
      once.answer(Answer{true, dump_json(*r), ""});
    } else {
      once.answer(Answer{false, "", r.error()});
    }
  } catch (const std::exception& e) {
    once.answer(Answer{false, "", fmt::format("internal error: {}", e.what())});
  } catch (...) {
    once.answer(Answer{false, "", "internal error"});
  }
}

}  // namespace

// ---- Dispatcher ---------------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, size_t pool_threads)
    : state_(std::move(state)), pool_(pool_threads), main_(1) {}

Dispatcher::~Dispatcher() = default;

// Checks run in this order: a known name, a reader for each record argument, a body, no earlier
// registration; the first failure leaves the registry unchanged.
Status Dispatcher::add(CommandBody c) {
  const CommandSpec* t = find_command_spec(c.name);
  if (!t) return failf("command {} is not in the command table", c.name);
  for (const auto& a : t->args)
    if (a.kind == ArgKind::record && !c.records.count(a.key))
      return failf("command {}: no reader for record argument {}", c.name, a.key);
  if (!c.body) return failf("command {}: no body", c.name);
  if (registry_.count(c.name)) return failf("command {} registered twice", c.name);
  // The registration keeps its own copy of the table's spec, which dispatch later reads for the
  // mode.
  registry_.emplace(c.name, Registration{*t, std::move(c.body), std::move(c.records)});
  return {};
}

Status Dispatcher::add_all(std::vector<CommandBody> list) {
  for (auto& c : list) TV_TRY(add(std::move(c)));
  return {};
}

// Returned in registry_'s own iteration order, not the command table's.
std::vector<CommandSpec> Dispatcher::registered_specs() const {
  std::vector<CommandSpec> out;
  for (const auto& [_, r] : registry_) out.push_back(r.spec);
  return out;
}

// Returns false only for an unregistered name, and then the reply is never called; otherwise the
// guard sees that it is called once, by the task or when a dropped task is destroyed.
bool Dispatcher::dispatch(const std::string& name, std::string args_json, Reply reply) {
  auto it = registry_.find(name);
  if (it == registry_.end()) return false;
  const Registration* reg = &it->second;
  // The reply guard travels with the task, so a task dropped at shutdown
  // still answers its call.
  auto guard = std::make_shared<ReplyOnce>(std::move(reply));
  auto task = [this, reg, args_json = std::move(args_json), guard] {
    run_call(*state_, *reg, args_json, *guard);
  };
  // Main commands share one thread and run in submission order; every other mode may run at the
  // same time as others on the shared pool.
  if (reg->spec.mode == Mode::main) {
    main_.submit(std::move(task));
  } else {
    pool_.submit(std::move(task));
  }
  return true;
}

// A cancelled call is answered by the guard, so f.get() returns that answer instead of throwing.
// Called from the main thread's own task for a main command, it would wait on the one thread that
// task occupies.
Answer Dispatcher::call(const std::string& name, const std::string& args_json) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  if (!dispatch(name, args_json, [p](Answer a) { p->set_value(std::move(a)); }))
    return Answer{false, "", fmt::format("Command {} not found", name)};
  return f.get();
}

// If the task is dropped before it runs, the promise is destroyed unset and f.get() throws
// broken_promise, which is answered below as cancelled under this id.
Result<ojson> Dispatcher::run_blocking(std::function<Result<ojson>()> body) {
  auto p = std::make_shared<std::promise<Result<ojson>>>();
  auto f = p->get_future();
  uint64_t id = ++g_task_counter;
  pool_.submit([p, body = std::move(body)] {
    try {
      p->set_value(body());
    } catch (const std::exception& e) {
      p->set_value(fail(fmt::format("internal error: {}", e.what())));
    } catch (...) {
      // Not a std::exception: still an answer, not a broken promise that
      // would read as "cancelled".
      p->set_value(fail("internal error"));
    }
  });
  try {
    return f.get();
  } catch (const std::future_error&) {
    return failf("task {} was cancelled", id);
  }
}

}  // namespace tv

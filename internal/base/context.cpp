/*
 * Carries cancellation, deadlines and values down a tree of contexts. Each context points at a
 * node, and a node keeps its parent alive. NewCancel subscribes a new node to the end of its
 * parent, so ending one node passes its error to the nodes below. A single timer thread ends nodes
 * whose deadline has come. Parent callbacks, timer entries and cancel functions hold weak
 * references, so none of them keeps a context alive. All endings go through CancelNode, where the
 * first error wins.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace stavel::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrTimeout = Error::Sentinel("timeout");

// One struct serves all kinds. mu guards err and the subscription ids; kind, parent, deadline, key
// and value are set before the context is handed out and then only read.
struct Context::Node {
  enum class Kind { Root, Cancel, Value, Detached };
  Kind kind = Kind::Root;
  std::shared_ptr<Node> parent;
  // Cancel nodes.
  std::mutex mu;
  Event done;
  // Empty while the context runs, and set once.
  Error err;
  std::optional<Clock::time_point> deadline;
  Event parent_done;
  // Zero means no subscription, here and in other_sub.
  uint64_t parent_sub = 0;
  // The second context of Merge.
  Event other_done;
  uint64_t other_sub = 0;
  // Value nodes.
  std::string key;
  std::any value;

  // Takes no lock: no one else holds the node by now. The callbacks would find a dead weak
  // reference, but would otherwise pile up in a long-lived parent.
  ~Node() {
    if (parent_sub) parent_done.Unsubscribe(parent_sub);
    if (other_sub) other_done.Unsubscribe(other_sub);
  }
};

namespace {

using Node = Context::Node;

const std::shared_ptr<Node>& RootNode() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return root;
}

// The node whose Done/Err a context reports: the nearest cancel node, or a
// root (never ends) when a detached or root node comes first.
const Node* Effective(const Node* n) {
  while (n->kind == Node::Kind::Value) n = n->parent.get();
  return n;
}

// Safe to call repeatedly and from several threads, because a node that has an error returns at
// once. The ids are taken and zeroed under the lock, so the destructor does not unsubscribe them
// again.
void CancelNode(const std::shared_ptr<Node>& n, const Error& err) {
  Event parent_done, other_done;
  uint64_t sub = 0, other = 0;
  {
    std::lock_guard l(n->mu);
    if (n->err) return;
    n->err = err;
    parent_done = n->parent_done;
    sub = n->parent_sub;
    n->parent_sub = 0;
    other_done = n->other_done;
    other = n->other_sub;
    n->other_sub = 0;
  }
  if (sub) parent_done.Unsubscribe(sub);
  if (other) other_done.Unsubscribe(other);
  // Fired after err is set, so whoever sees Done also finds an error, and after the lock is
  // released, because the callbacks of child nodes lock this node to read that error.
  n->done.Fire();
}

// The error a context ended with, read from the node that reports it.
Error EndedWith(const std::weak_ptr<Node>& w) {
  auto p = w.lock();
  if (!p) return ErrCanceled;
  std::lock_guard l(p->mu);
  return p->err ? p->err : ErrCanceled;
}

// One thread that ends contexts at their deadlines.
class Timers {
 public:
  static Timers& Get() {
    // The queue is never destroyed: a context may be made during the
    // process's exit. Its thread is joined then; what is added afterwards
    // waits for nobody, and nothing in the process waits for it any more.
    static Timers* t = new Timers();
    static const struct reaper {
      ~reaper() { t->Stop(); }
    } r;
    return *t;
  }
  // The entry of a context cancelled early stays until its time comes; then either the weak
  // reference is dead or CancelNode finds an error and returns.
  void Add(Clock::time_point t, std::weak_ptr<Node> n) {
    std::lock_guard l(mu_);
    q_.emplace(t, std::move(n));
    cv_.notify_one();
  }

 private:
  Timers() : thread_([this] { Loop(); }) {}
  // Clearing the queue and setting the flag happen under one lock, so the thread sees both when it
  // wakes and then leaves.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      q_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (stop_) return;
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = q_.begin();
      // A copy: the entry may be gone by the time the wait ends.
      const Clock::time_point when = first->first;
      if (Clock::now() < when) {
        cv_.wait_until(l, when);
        // Starts over instead of acting on the entry: the wake may come from an earlier deadline
        // just added, or from Stop.
        continue;
      }
      auto n = first->second.lock();
      q_.erase(first);
      if (!n) continue;
      // Released because ending a node runs callbacks, and one that makes a context with a
      // deadline would come back to Add and need this lock.
      l.unlock();
      CancelNode(n, ErrDeadlineExceeded);
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Node>> q_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// Nothing here fires it, so waiting on the Done of a root or detached context ends only by a
// time-out.
Event NeverEvent() {
  static const Event never;
  return never;
}

std::pair<Context, CancelFunc> NewCancel(const Context& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::Cancel;
  n->parent = parent.node() ? parent.node() : RootNode();
  auto pd = parent.Deadline();
  // A child cannot outlast its parent: with 5 s left in the parent, a request for 10 s gives 5 s.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  n->deadline = deadline;
  Context child(n);
  Event pdone = parent.Done();
  if (pdone.Fired()) {
    // A parent that has already ended passes on its error at once, and no subscription is made.
    CancelNode(n, parent.Err());
  } else {
    std::weak_ptr<Node> w = n;
    std::shared_ptr<Node> pe = parent.node() ? parent.node() : RootNode();
    while (pe->kind == Node::Kind::Value) pe = pe->parent;
    std::weak_ptr<Node> wp = pe;
    // The parent's lock is released before CancelNode takes the child's, so two node locks are not
    // held together here.
    uint64_t id = pdone.Subscribe([w, wp] {
      auto s = w.lock();
      auto p = wp.lock();
      if (!s) return;
      Error err = ErrCanceled;
      if (p) {
        std::lock_guard l(p->mu);
        if (p->err) err = p->err;
      }
      CancelNode(s, err);
    });
    std::lock_guard l(n->mu);
    n->parent_done = pdone;
    n->parent_sub = id;
  }
  if (deadline) {
    // A time-out of zero or less ends the context before the caller gets it, without the timer
    // thread.
    if (*deadline <= Clock::now()) {
      CancelNode(n, ErrDeadlineExceeded);
    } else {
      Timers::Get().Add(*deadline, n);
    }
  }
  std::weak_ptr<Node> w = n;
  return {child, [w] {
            if (auto s = w.lock()) CancelNode(s, ErrCanceled);
          }};
}

}  // namespace

Context::Context() : n_(RootNode()) {}

Event Context::Done() const {
  const Node* e = Effective(n_.get());
  if (e->kind != Node::Kind::Cancel) return NeverEvent();
  return e->done;
}

Error Context::Err() const {
  Node* e = const_cast<Node*>(Effective(n_.get()));
  if (e->kind != Node::Kind::Cancel) return {};
  std::lock_guard l(e->mu);
  return e->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  const Node* e = Effective(n_.get());
  if (e->kind != Node::Kind::Cancel) return std::nullopt;
  return e->deadline;
}

// Climbs through every kind of node, detached ones too, so WithoutCancel keeps the values. The
// nearest match hides those above it, and the pointer stays valid while this context lives.
const std::any* Context::Value(const std::string& key) const {
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->kind == Node::Kind::Value && n->key == key) return &n->value;
  }
  return nullptr;
}

// An empty error means the whole time passed; otherwise the context ended first.
Error Context::Sleep(Clock::duration d) const {
  if (Done().WaitFor(d)) return Err();
  return {};
}

// Waits for the event, the end of the context or the time-out, whichever is first; without a
// timeout there is no limit.
Error Context::WaitEvent(const Event& ev, std::optional<Clock::duration> timeout) const {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woke = false;
  };
  // Shared with the callbacks, so one that still runs after this call returns has a valid target.
  // The flag catches a wake that comes before the wait begins, and spurious ones.
  auto w = std::make_shared<Waiter>();
  auto wake = [w] {
    std::lock_guard l(w->mu);
    w->woke = true;
    w->cv.notify_all();
  };
  Event done = Done();
  uint64_t a = ev.Subscribe(wake);
  uint64_t b = done.Subscribe(wake);
  {
    std::unique_lock l(w->mu);
    if (timeout) {
      w->cv.wait_for(l, *timeout, [&] { return w->woke; });
    } else {
      w->cv.wait(l, [&] { return w->woke; });
    }
  }
  ev.Unsubscribe(a);
  done.Unsubscribe(b);
  // Checked first, so if the event and the context's end coincide the event wins.
  if (ev.Fired()) return {};
  if (done.Fired()) return Err();
  return ErrTimeout;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancel(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  return NewCancel(parent, t);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return NewCancel(parent, Clock::now() + d);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::Value;
  n->parent = parent.node() ? parent.node() : RootNode();
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(n);
}

// The child ends with whichever context ends first and has the earlier deadline of the two. Values
// come from parent alone.
std::pair<Context, CancelFunc> Merge(const Context& parent, const Context& other) {
  auto [child, cancel] = NewCancel(parent, other.Deadline());
  const std::shared_ptr<Node>& n = child.node();
  Event odone = other.Done();
  if (odone.Fired()) {
    CancelNode(n, other.Err());
    return {child, cancel};
  }
  std::shared_ptr<Node> oe = other.node() ? other.node() : RootNode();
  while (oe->kind == Node::Kind::Value) oe = oe->parent;
  if (oe->kind != Node::Kind::Cancel) return {child, cancel};  // other never ends
  std::weak_ptr<Node> w = n;
  std::weak_ptr<Node> wo = oe;
  uint64_t id = odone.Subscribe([w, wo] {
    if (auto s = w.lock()) CancelNode(s, EndedWith(wo));
  });
  std::lock_guard l(n->mu);
  // CancelNode has collected the ids by then, so one stored now would stay subscribed until the
  // node is destroyed.
  if (n->err) {
    // Ended meanwhile: nothing is left to watch.
    odone.Unsubscribe(id);
  } else {
    n->other_done = odone;
    n->other_sub = id;
  }
  return {child, cancel};
}

// Effective stops at this kind of node, so the new context has no deadline and does not end with
// its parent.
Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::Detached;
  n->parent = parent.node() ? parent.node() : RootNode();
  return Context(n);
}

}  // namespace stavel::base

// Cancellation, deadlines and request-scoped values, in the manner of Go's
// context package. Everything that waits honours a Context.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/event.h"

namespace stavel::base {

using Clock = std::chrono::steady_clock;

// The errors a context ends with (same texts as Go's).
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A Context that never ends (Go's context.Background).
  Context();
  static Context Background() { return Context(); }

  // Fires when the context is cancelled or its deadline passes.
  Event Done() const;
  // Empty while live; ErrCanceled or ErrDeadlineExceeded afterwards.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under key by WithValue here or in a parent, or nullptr.
  const std::any* Value(const std::string& key) const;

  // Sleeps d or until cancelled; returns Err() when cut short.
  Error Sleep(Clock::duration d) const;
  // Waits for ev, cancellation or the timeout (when given).
  // Returns empty when ev fired, Err() when cancelled, and ErrTimeout on timeout.
  Error WaitEvent(const Event& ev, std::optional<Clock::duration> timeout = std::nullopt) const;

  struct Node;
  explicit Context(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  const std::shared_ptr<Node>& node() const { return n_; }

 private:
  std::shared_ptr<Node> n_;
};

// Returned by Context::WaitEvent when its own timeout ran out.
extern const Error ErrTimeout;  // "timeout"

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
Context WithValue(const Context& parent, std::string key, std::any value);
// Keeps the parent's values but never ends (Go's context.WithoutCancel).
Context WithoutCancel(const Context& parent);
// A child of parent that also ends when other does, with other's error: an
// operation of one caller bound to the lifetime of something else (a request
// that must not outlive the service that serves it).
std::pair<Context, CancelFunc> Merge(const Context& parent, const Context& other);

}  // namespace stavel::base

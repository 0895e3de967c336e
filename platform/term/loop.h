// What the terminal loop does the same way on every system: the message
// queue, the commands' tasks, key decoding and framing. Each system's loop
// adds only how it waits for input, reads it and writes to the screen.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/term/term.h"

namespace stavel::term {

// Messages posted by commands and other threads; outlives the loop so late
// commands post into nothing. Wake tells the waiting loop, as its system
// lets it be woken.
class MsgQueue {
 public:
  virtual ~MsgQueue() = default;
  void Post(Msg m);
  std::optional<Msg> Pop();
  // Later posts are dropped.
  void Close();

 protected:
  // Called with the queue locked, after each post.
  virtual void Wake() = 0;

 private:
  std::mutex mu_;
  std::deque<Msg> q_;
  bool closed_ = false;
};

// The loop's state; each system's loop derives from it and gives the
// terminal's side: taking and restoring it, waiting for input and writing.
struct LoopState {
  LoopState(ProgramOptions opts, std::shared_ptr<MsgQueue> q);
  virtual ~LoopState() = default;

  // Raw input, and hooks for the signals or console events that end the
  // program or resize its screen.
  virtual base::Error Open() = 0;
  // Undoes Open.
  virtual void Restore() = 0;
  // Waits for input, a post or an ending event and handles what came
  // (Typed, FlushKeys, InputEnded, Resized); false ends the loop.
  virtual bool Wait() = 0;
  virtual void Write(std::string_view bytes) = 0;
  // Reads the screen's size and, when known, calls SetSize.
  virtual void Resized() = 0;

  // The bytes that take the screen at the start and give it back at the end.
  std::string StartSequence() const;
  std::string StopSequence() const;
  // Marks the loop stopped and closes the queue; the caller then restores
  // the terminal and calls EndTasks.
  void Close();
  // Whatever still runs is abandoned: its context ends and it is waited for.
  void EndTasks();
  void RunTask(Cmd c);
  // A known screen size: the next render is a whole one.
  void SetSize(int w, int h);
  void Typed(std::string_view bytes);
  // Keys held back waiting for the rest of a sequence go out as they are.
  void FlushKeys();
  // The input is gone: nothing more can be typed.
  void InputEnded();
  // The bytes to draw view, none when nothing changed or the loop stopped.
  std::optional<std::string> NextFrame(const std::string& view);

  ProgramOptions o;
  // The commands' tasks, joined as they end and when the loop stops; their
  // context ends then.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread t;
  };
  std::vector<Task> tasks;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<MsgQueue> queue;
  KeyDecoder decoder;
  bool started = false;
  bool stopped = false;
  bool eof = false;
  std::string lastView;
  // The screen's size, 0 when unknown (no terminal); a change makes the
  // next render a whole one.
  int width = 0, height = 0;
  bool redraw = true;
};

// The system's loop.
std::unique_ptr<LoopState> NewLoopState(ProgramOptions o);

// The answer to the background query a decoder saw, else COLORFGBG's word.
bool DarkFromReplyOrEnv(const KeyDecoder* d);

// The background query fenced by a device-attributes query: every terminal
// answers the fence, so its answer says the background query got no answer
// of its own.
inline constexpr std::string_view kBackgroundQuery = "\x1b]11;?\x1b\\\x1b[c";

}  // namespace stavel::term

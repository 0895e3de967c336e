/*
 * Runs a terminal program around one message queue: typed keys, size changes and the results of
 * commands run on their own threads are posted there, and Next hands them out in order, sleeping
 * in the system's Wait when the queue is empty. Render turns the view into bytes for the screen.
 * Start must succeed before Stop has a terminal to give back.
 */
#include "platform/term/loop.h"

#include "internal/base/file.h"

namespace stavel::term {

void MsgQueue::Post(Msg m) {
  std::lock_guard l(mu_);
  if (closed_) return;
  q_.push_back(std::move(m));
  Wake();
}

std::optional<Msg> MsgQueue::Pop() {
  std::lock_guard l(mu_);
  if (q_.empty()) return std::nullopt;
  Msg out = std::move(q_.front());
  q_.pop_front();
  return out;
}

// Messages queued before this can still be popped.
void MsgQueue::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
}

LoopState::LoopState(ProgramOptions opts, std::shared_ptr<MsgQueue> q) : o(opts), queue(std::move(q)) {
  std::tie(ctx, cancel) = base::WithCancel(base::Context());
}

std::string LoopState::StartSequence() const {
  std::string init;
  if (o.altScreen) init += "\x1b[?1049h";
  init += "\x1b[?25l\x1b[?2004h\x1b[2J\x1b[H";
  return init;
}

std::string LoopState::StopSequence() const {
  std::string fini = "\x1b[?2004l\x1b[?25h";
  if (o.altScreen) fini += "\x1b[?1049l";
  return fini;
}

void LoopState::Close() {
  stopped = true;
  queue->Close();
}

void LoopState::EndTasks() {
  cancel();
  tasks.clear();
}

void LoopState::RunTask(Cmd c) {
  // Erasing a finished task joins its thread; done is set after the post, so the join is short.
  std::erase_if(tasks, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back({done, std::jthread([q = queue, ctx = ctx, c = std::move(c), done] {
                     Msg out;
                     // An exception leaving the thread would end the process. Caught here, it
                     // leaves out empty and nothing is posted.
                     try {
                       out = c(ctx);
                     } catch (...) {
                     }
                     if (out.has_value()) q->Post(std::move(out));
                     *done = true;
                   })});
}

void LoopState::SetSize(int w, int h) {
  width = w;
  height = h;
  redraw = true;
  queue->Post(WindowSize{width, height});
}

void LoopState::Typed(std::string_view bytes) {
  for (auto& k : decoder.Feed(bytes)) queue->Post(k);
}

void LoopState::FlushKeys() {
  for (auto& k : decoder.Flush()) queue->Post(k);
}

// Held-back keys go out before QuitMsg, so the program sees them first.
void LoopState::InputEnded() {
  eof = true;
  FlushKeys();
  queue->Post(QuitMsg{});
}

std::optional<std::string> LoopState::NextFrame(const std::string& view) {
  // After a resize the same view is drawn again, as the screen may no longer show it.
  if (stopped || (!redraw && view == lastView)) return std::nullopt;
  lastView = view;
  std::string out = Frame(view, width, height, redraw);
  redraw = false;
  return out;
}

struct Loop::Impl {
  std::unique_ptr<LoopState> s;
};

Loop::Loop(ProgramOptions o) : impl_(std::make_unique<Impl>(NewLoopState(o))) {}
Loop::~Loop() { Stop(); }

bool Loop::stopped() const { return impl_->s->stopped; }

base::Error Loop::Start() {
  auto& m = *impl_->s;
  if (m.started) return {};
  if (auto e = m.Open()) return e;
  m.started = true;
  m.Write(m.StartSequence());
  m.Resized();
  return {};
}

void Loop::Stop() {
  auto& m = *impl_->s;
  // The destructor calls this too; a loop already stopped does not write to the terminal twice.
  if (m.started && !m.stopped) {
    m.Close();
    m.Write(m.StopSequence());
    m.Restore();
  }
  // After the terminal is the user's again.
  m.EndTasks();
}

void Loop::Post(Msg msg) { impl_->s->queue->Post(std::move(msg)); }

void Loop::Run(Cmd c) { impl_->s->RunTask(std::move(c)); }

std::optional<Msg> Loop::Next() {
  auto& m = *impl_->s;
  for (;;) {
    // Popping comes before waiting, so one wake-up may stand for several messages.
    if (auto msg = m.queue->Pop()) return msg;
    if (m.stopped || !m.Wait()) return std::nullopt;
  }
}

void Loop::Render(const std::string& view) {
  auto& m = *impl_->s;
  if (auto frame = m.NextFrame(view)) m.Write(*frame);
}

// A null d means no query was made. With neither a usable reply nor the variable, the answer is
// false.
bool DarkFromReplyOrEnv(const KeyDecoder* d) {
  if (d) {
    if (auto dark = DarkFromOSC11(d->BackgroundReply())) return *dark;
  }
  return DarkFromCOLORFGBG(base::Getenv("COLORFGBG")).value_or(false);
}

}  // namespace stavel::term

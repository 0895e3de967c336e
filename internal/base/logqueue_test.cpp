#include "internal/base/logqueue.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace stavel::base {
namespace {

// A stream that stalls until the test lets it move: what a pipe nobody
// reads does to its writer.
struct stalled {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::string out;
  LogQueue::Sink sink() {
    return [this](std::string_view s, std::stop_token) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open; });
      out += s;
      return true;
    };
  }
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(LogQueue, AStalledStreamDropsLinesAndCountsThemWhereTheyWere) {
  stalled s;
  std::string got;
  {
    LogQueue q(s.sink(), 1000);
    Logger log;
    log.SetWriter(q.Writer());
    // None of these waits for the stream: the first is taken by the
    // writer's task (and stalls there), the next fill the queue, the rest
    // are dropped.
    for (int i = 0; i < 200; ++i) log.Info("line", {{"n", i}});
    s.release();
    // The queue is written out before it ends.
  }
  got = s.out;
  std::vector<std::string> lines;
  for (size_t at = 0; at < got.size();) {
    size_t nl = got.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(got.substr(at, nl - at));
    at = nl + 1;
  }
  // The lines kept come in order, and the count line stands once, after
  // them, where the dropped ones would have been; kept and dropped make up
  // every line.
  int next = 0, kept = 0;
  uint64_t dropped = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.find("msg=\"log lines dropped, the log's reader stalled\"") != std::string::npos) {
      EXPECT_NE(l.find("level=WARN"), std::string::npos) << l;
      auto c = l.find("count=");
      ASSERT_NE(c, std::string::npos);
      dropped += std::stoull(l.substr(c + 6));
      EXPECT_EQ(i, lines.size() - 1) << "nothing followed the stall";
      continue;
    }
    auto n = l.find(" n=");
    ASSERT_NE(n, std::string::npos) << l;
    int v = std::stoi(l.substr(n + 3));
    EXPECT_EQ(v, next) << "in order";
    next = v + 1;
    ++kept;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(kept, 20) << "the queue holds about 1000 bytes";
  EXPECT_EQ(kept + static_cast<int>(dropped), 200);
}

TEST(LogQueue, LinesAfterAStallFollowTheCount) {
  stalled s;
  {
    LogQueue q(s.sink(), 300);
    for (int i = 0; i < 50; ++i) q.Push("before " + std::to_string(i) + "\n");
    s.release();
    // Once it moves again, new lines are written after the count.
    for (int tries = 0; tries < 1000; ++tries) {
      {
        std::lock_guard l(s.mu);
        if (s.out.find("dropped") != std::string::npos) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    q.Push("after\n");
  }
  auto count = s.out.find("dropped");
  auto after = s.out.find("after\n");
  ASSERT_NE(count, std::string::npos) << s.out;
  ASSERT_NE(after, std::string::npos) << s.out;
  EXPECT_LT(count, after);
}

#ifndef _WIN32
// A pipe that nobody reads: logging goes on without waiting, and the end
// of the queue does not wait for ever on the reader either.
TEST(LogQueue, APipeNobodyReadsBlocksNeitherTheLoggerNorTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    LogQueue q(FdSink(p[1]));
    Logger log;
    log.SetWriter(q.Writer());
    // Far more than the pipe (64 KiB) and the queue (256 KiB) hold.
    const std::string big(500, 'x');
    for (int i = 0; i < 4000; ++i) log.Info("line", {{"n", i}, {"pad", big}});
  }
  // Read what got through: the pipe's worth, in whole lines.
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_GT(got.size(), 0u);
  EXPECT_LE(got.size(), size_t{1} << 20);
  EXPECT_EQ(got.rfind("time=", 0), 0u);
  ::close(p[0]);
  ::close(p[1]);
}
#endif

}  // namespace
}  // namespace stavel::base

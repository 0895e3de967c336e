// The program on a pseudo-terminal: raw mode, the alternate screen and keys.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/term/term.h"
#include "platform/term/testmodel.h"

namespace stavel::term {
namespace {

using namespace std::chrono_literals;

using termtest::Counter;

// The test holds the master end and the program gets the slave as both input and output, so bytes
// from the typist arrive as keys and the reader collects what is drawn.
TEST(Program, RunsOnAPtyAndRestoresTheTerminal) {
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ::tcgetattr(slave, &before);
  std::string screen;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[4096];
    while (!done) {
      // The 50 ms limit lets the loop look at done again when nothing is drawn; a plain blocking
      // read could keep join waiting.
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<size_t>(n));
    }
  });
  std::thread typist([&] {
    std::this_thread::sleep_for(100ms);
    (void)!::write(master, "ab\xd0", 3);
    std::this_thread::sleep_for(60ms);  // longer than the Esc wait
    (void)!::write(master, "\xb9q", 2);
  });
  // The Esc wait is 20 ms, so the typist's 60 ms pause falls inside a character and the half
  // letter has to survive it.
  Program<Counter> p(Counter{}, ProgramOptions{slave, slave, true, 20ms});
  auto result = p.Run();
  typist.join();
  std::this_thread::sleep_for(100ms);
  done = true;
  // screen is a plain string filled by the reader, so it is read only after this join.
  reader.join();
  ASSERT_TRUE(result);
  // a, b and й make three; the model returns on "q" before counting it.
  EXPECT_EQ(result->keys, 3);
  EXPECT_NE(result->typed.find("abй"), std::string::npos);
  EXPECT_NE(result->typed.find("[ready]"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(screen.find("keys: 3"), std::string::npos);
  EXPECT_NE(screen.rfind("\x1b[?1049l"), std::string::npos);
  termios after{};
  ::tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  ::close(master);
  ::close(slave);
}

// A command still waiting when the program quits is told so through its
// context and waited for: nothing outlives the program.
struct Waiter {
  // Update returns copies of the model, so the count is shared by pointer between the copies, the
  // command and the test.
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  Cmd Init() const {
    auto e = ended;
    return [e](const base::Context& ctx) {
      (void)ctx.Sleep(std::chrono::hours(1));
      // Reached within the test only because the context ends the hour's sleep early.
      ++*e;
      return Msg();
    };
  }
  std::pair<Waiter, Cmd> Update(const Msg& m) const {
    if (std::any_cast<Key>(&m)) return {*this, QuitCmd()};
    return {*this, nullptr};
  }
  std::string View() const { return "waiting"; }
};

TEST(Program, QuitEndsAndWaitsForRunningCommands) {
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::thread typist([&] {
    std::this_thread::sleep_for(100ms);
    (void)!::write(master, "q", 1);
  });
  Waiter w;
  auto ended = w.ended;
  {
    Program<Waiter> p(w, ProgramOptions{slave, slave, true, 20ms});
    ASSERT_TRUE(p.Run());
    // Checked before the Program is destroyed, since its destructor calls Stop too and would hide
    // a Run that did not wait.
    EXPECT_EQ(ended->load(), 1) << "the command ended before Run returned";
  }
  typist.join();
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace stavel::term

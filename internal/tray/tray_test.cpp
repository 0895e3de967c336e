/*
 * Runs the tray against a fake or gated icon and checks the menu, the picture and the actions that
 * come out, then tests the view, the greying, the ICO layout and the embedded pictures by
 * themselves. A Fixture starts the tray; a test feeds it statuses through Update and reads the
 * result back from the icon's Snapshot. Clicks travel the other way: the tray's own tasks call the
 * actions, which append to a list under the fixture's lock, and the test waits there for the nth
 * one. Menu entries are found by position, so the tests depend on the order in which the tray adds
 * them.
 */
#include "internal/tray/tray.h"

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace stavel::tray {
namespace {

using namespace std::chrono_literals;
using trayicon::Entry;

// Menu positions as the tray builds them.
enum { kStatus, kToggle, kLocation, kAuto, kSubSep, kSep, kOpen, kQuit, kFirstServer };

ipc::Server server(std::string name) { return ipc::Server{.Name = std::move(name)}; }

// Selected, Active and Error keep their defaults, so a test sets them itself when it needs them.
ipc::Status signedIn(std::string state, std::vector<std::string> names = {}) {
  ipc::Status s;
  s.SignedIn = true;
  s.State = std::move(state);
  for (auto& n : names) s.Servers.push_back(server(n));
  return s;
}

// A driver that shows the icon only when told to.
class GatedDriver : public trayicon::Driver {
 public:
  // The flag changes under the lock, so a Run about to wait cannot miss it.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Run(trayicon::Host&, std::function<void()> ready) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_ || stopped_; });
    // Stopped before it was opened: ready is not called, and the menu is not built.
    if (stopped_) return;
    // ready runs the tray's build. With the lock held through it, Open and Stop would block until
    // the menu was done.
    l.unlock();
    ready();
    l.lock();
    // Run has to stay here until Stop, as the tray's thread counts as running for as long as this
    // call does.
    cv_.wait(l, [&] { return stopped_; });
  }
  void Stop() override {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Changed() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, stopped_ = false;
};

// A tray on a fake icon that records the actions it is asked for.
struct Fixture {
  std::shared_ptr<trayicon::Icon> icon;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // Declared last so that it is destroyed first: its destructor joins the tasks that call rec,
  // which still needs mu, cv and calls.
  std::unique_ptr<Tray> t;

  explicit Fixture(std::shared_ptr<trayicon::Icon> i = trayicon::NewFake(), bool wait = true)
      : icon(std::move(i)) {
    // The actions run on the tray's threads, hence the lock. Each action below holds its own copy
    // of rec, so this local may go when the constructor returns.
    auto rec = [this](std::string what) {
      std::lock_guard l(mu);
      calls.push_back(std::move(what));
      cv.notify_all();
    };
    t = Run({.Open = [=] { rec("open"); },
             .Toggle = [=] { rec("toggle"); },
             .Select = [=](const std::string& n) { rec("select:" + n); },
             .Quit = [=] { rec("quit"); }},
            icon);
    // A gated icon builds nothing until it is opened, so its test passes false and waits later.
    if (wait) waitBuilt();
  }
  void waitBuilt() {
    // Polls for up to a second until the quit item, the last one of the fixed menu, is there. The
    // tray holds its lock from the first item until the first status is applied, so an Update made
    // after this waits for the build to finish.
    for (int i = 0; i < 500 && icon->Snapshot().entries.size() <= kQuit; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(icon->Snapshot().entries.size(), size_t(kQuit));
  }
  // Copies the entry out of a fresh snapshot; at() throws if the position does not exist yet.
  Entry at(int i) const { return icon->Snapshot().entries.at(i); }
  // Waits for the nth recorded action and returns it.
  std::string call(size_t n) {
    // n counts from 1 over the whole life of the fixture, so a test numbers its clicks in
    // sequence. After two seconds without the action the result is "", which no recorded action
    // equals.
    std::unique_lock l(mu);
    cv.wait_for(l, 2s, [&] { return calls.size() >= n; });
    return calls.size() >= n ? calls[n - 1] : "";
  }
};

TEST(Tray, BeforeTheFirstStatus) {
  Fixture f;
  auto st = f.icon->Snapshot();
  EXPECT_EQ(st.ico, build(true));
  EXPECT_EQ(st.tooltip, "Orvane Stavel");
  EXPECT_EQ(f.at(kStatus).title, "Связываемся со службой…");
  EXPECT_FALSE(f.at(kStatus).enabled);
  EXPECT_EQ(f.at(kToggle).title, "Подключить");
  EXPECT_FALSE(f.at(kToggle).enabled);
  EXPECT_FALSE(f.at(kLocation).visible);

  // The rest of the menu as built.
  Entry aut = f.at(kAuto);
  EXPECT_EQ(aut.title, "Лучшая локация");
  EXPECT_EQ(aut.tooltip, "Самый быстрый сервер на момент подключения");
  EXPECT_EQ(aut.parent, f.at(kLocation).id);
  EXPECT_TRUE(aut.checkable && aut.checked);
  EXPECT_TRUE(f.at(kSubSep).separator);
  EXPECT_EQ(f.at(kSubSep).parent, f.at(kLocation).id);
  EXPECT_TRUE(f.at(kSep).separator);
  // A parent of -1 marks the top level of the menu.
  EXPECT_EQ(f.at(kSep).parent, -1);
  EXPECT_EQ(f.at(kOpen).title, "Открыть Orvane Stavel");
  EXPECT_EQ(f.at(kQuit).title, "Выйти");
  EXPECT_EQ(f.at(kQuit).tooltip, "Закрыть окно и значок. Подключение продолжит работать");
  // Server items are added only once a status lists servers, so the fixed menu is all there is.
  EXPECT_EQ(st.entries.size(), size_t(kFirstServer));
}

TEST(Tray, AStatusBeforeTheIconIsReadyIsAppliedByBuild) {
  auto driver = std::make_unique<GatedDriver>();
  // The icon takes over the driver; this plain pointer stays good while the fixture holds the
  // icon.
  GatedDriver* gate = driver.get();
  Fixture f(std::make_shared<trayicon::Icon>(std::move(driver)), false);
  // The tray is not ready yet, so Update only stores the status, and the icon must still be empty.
  f.t->Update(signedIn("connected", {"A"}), {});
  EXPECT_TRUE(f.icon->Snapshot().entries.empty());
  gate->Open();
  f.waitBuilt();
  // The items appear one by one before the held status is applied to them.
  for (int i = 0; i < 500 && f.at(kStatus).title != "Подключено"; ++i)
    std::this_thread::sleep_for(2ms);
  // The tray changes the picture before the status title, so once the title has been seen the
  // picture is already in place.
  EXPECT_EQ(f.icon->Snapshot().ico, build(false));
  EXPECT_EQ(f.at(kStatus).title, "Подключено");
  EXPECT_TRUE(f.at(kLocation).visible);
}

TEST(Tray, ServiceStoppedWinsOverAnOlderStatus) {
  Fixture f;
  ipc::Status s = signedIn("connected", {"A"});
  f.t->Update(s, {});
  EXPECT_EQ(f.icon->Snapshot().ico, build(false));
  // The same status comes again, now with an error. The error is looked at first, so the picture
  // turns grey and the submenu hides although server A is still in the status.
  f.t->Update(s, base::Error::New("dial unix: connection refused"));
  EXPECT_EQ(f.at(kStatus).title, "Служба не запущена");
  EXPECT_EQ(f.icon->Snapshot().tooltip, "Orvane Stavel: служба не запущена");
  EXPECT_EQ(f.icon->Snapshot().ico, build(true));
  EXPECT_FALSE(f.at(kToggle).enabled);
  EXPECT_FALSE(f.at(kLocation).visible);
}

// Fields left out at the end of an expected view are false: On, CanToggle and Servers, in that
// order. The first three cases stop before the connection state is looked at, so they leave out
// all three.
TEST(TrayDescribe, Cases) {
  ipc::Status out;  // signed out
  ipc::Status conn = signedIn("connected", {"A"});
  // The flag is part of the name; the expected views show that it is dropped from the text.
  conn.Active = "🇳🇱 Amsterdam";
  ipc::Status connNoActive = signedIn("connected");
  ipc::Status connErr = conn;
  // The same error text is used connected and disconnected, since only the second may add it to
  // the tooltip.
  connErr.Error = "сервер недоступен";
  ipc::Status offErr = signedIn("disconnected", {"A"});
  offErr.Error = "сервер недоступен";
  struct Case {
    const char* name;
    std::optional<ipc::Status> s;
    base::Error err;
    view want;
  } cases[] = {
      {"error",
       conn,
       base::Error::New("x"),
       {"Служба не запущена", "Orvane Stavel: служба не запущена", "Подключить"}},
      {"no status", std::nullopt, {}, {"Связываемся со службой…", "Orvane Stavel", "Подключить"}},
      {"signed out",
       out,
       {},
       {"Вход не выполнен", "Orvane Stavel: войдите в аккаунт", "Подключить"}},
      {"connected",
       conn,
       {},
       {"Подключено · Amsterdam", "Orvane Stavel: Подключено · Amsterdam", "Отключить", true, true,
        true}},
      {"connected, no server in use, none listed",
       connNoActive,
       {},
       {"Подключено", "Orvane Stavel: Подключено", "Отключить", true, true, false}},
      {"connecting",
       signedIn("connecting", {"A"}),
       {},
       {"Подключение…", "Orvane Stavel: Подключение…", "Отключить", false, true, true}},
      {"disconnected",
       signedIn("disconnected"),
       {},
       {"Отключено", "Orvane Stavel: Отключено", "Подключить", false, true, false}},
      {"unknown state",
       signedIn("weird", {"A"}),
       {},
       {"Отключено", "Orvane Stavel: Отключено", "Подключить", false, true, true}},
      {"connected with an error: one line",
       connErr,
       {},
       {"Подключено · Amsterdam", "Orvane Stavel: Подключено · Amsterdam", "Отключить", true, true,
        true}},
      {"disconnected with an error: two lines",
       offErr,
       {},
       {"Отключено", "Orvane Stavel: Отключено\nсервер недоступен", "Подключить", false, true,
        true}},
  };
  for (const auto& c : cases) {
    view v = describe(c.s, c.err);
    EXPECT_EQ(v.Status, c.want.Status) << c.name;
    EXPECT_EQ(v.Tooltip, c.want.Tooltip) << c.name;
    EXPECT_EQ(v.Toggle, c.want.Toggle) << c.name;
    EXPECT_EQ(v.On, c.want.On) << c.name;
    EXPECT_EQ(v.CanToggle, c.want.CanToggle) << c.name;
    EXPECT_EQ(v.Servers, c.want.Servers) << c.name;
  }
}

TEST(Tray, ServerItemsFollowTheList) {
  Fixture f;
  ipc::Status s = signedIn("disconnected", {"🇳🇱 Amsterdam", "Plain", "🇩🇪 Berlin", "🇫🇮 Helsinki"});
  s.Selected = "Plain";
  f.t->Update(s, {});
  // Reads one snapshot, so all titles belong to the same moment. A hidden item reads "-" whatever
  // its old title, and a checked one gets " [x]".
  auto titles = [&] {
    std::vector<std::string> out;
    auto st = f.icon->Snapshot();
    for (size_t i = kFirstServer; i < st.entries.size(); ++i) {
      const Entry& e = st.entries[i];
      EXPECT_EQ(e.parent, st.entries[kLocation].id);
      out.push_back(e.visible ? e.title + (e.checked ? " [x]" : "") : "-");
    }
    return out;
  };
  EXPECT_TRUE(f.at(kLocation).visible);
  EXPECT_FALSE(f.at(kAuto).checked);
  EXPECT_EQ(titles(),
            (std::vector<std::string>{"NL  Amsterdam", "Plain [x]", "DE  Berlin", "FI  Helsinki"}));

  // Four servers shrink to two. The items are kept and hidden, so two dashes remain, and the empty
  // selection moves the check mark to the automatic choice.
  s.Servers = {server("🇳🇱 Amsterdam"), server("Plain")};
  s.Selected = "";
  f.t->Update(s, {});
  EXPECT_TRUE(f.at(kAuto).checked);
  EXPECT_EQ(titles(), (std::vector<std::string>{"NL  Amsterdam", "Plain", "-", "-"}));

  // Growing back to four shows the hidden items again with new titles; a fifth title here would
  // mean that an item was added instead of reused.
  s.Servers = {server("A"), server("B"), server("🇸🇪 C"), server("D")};
  s.Selected = "D";
  f.t->Update(s, {});
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B", "SE  C", "D [x]"}));

  // A name from the backend that holds controls shows them as stand-ins.
  s.Servers = {server("A\nB"),
               server("\x1b]0;x\x07"
                      "C"),
               server("🇸🇪 C\rD"), server("D")};
  f.t->Update(s, {});
  EXPECT_EQ(titles(),
            (std::vector<std::string>{"A\uFFFDB", "\uFFFD]0;x\uFFFDC", "SE  C\uFFFDD", "D [x]"}));

  // Health changes alone redraw too.
  s.Servers[0].Delay = 42;
  // The names are the same, so the count of four shows that no item was added.
  f.t->Update(s, {});
  EXPECT_EQ(titles().size(), 4u);

  // With no servers the tray hides the whole submenu and returns before it reaches the single
  // items, so only the parent is checked.
  s.Servers.clear();
  f.t->Update(s, {});
  EXPECT_FALSE(f.at(kLocation).visible);
}

TEST(Tray, ClicksBecomeActions) {
  Fixture f;
  ipc::Status s = signedIn("connected", {"🇳🇱 Amsterdam", "Plain"});
  f.t->Update(s, {});  // automatic choice: "Лучшая локация" is checked
  ASSERT_TRUE(f.at(kAuto).checked);

  // The item is checked already, yet a click must still send the empty name.
  f.icon->Click(f.at(kAuto).id);
  // Each click is awaited before the next one. The server items have tasks of their own, so clicks
  // made together could be recorded in either order.
  EXPECT_EQ(f.call(1), "select:");
  f.icon->Click(f.at(kFirstServer).id);
  // The action carries the full name with its flag, not the title "NL  Amsterdam" shown in the
  // menu.
  EXPECT_EQ(f.call(2), "select:🇳🇱 Amsterdam");
  f.icon->Click(f.at(kToggle).id);
  EXPECT_EQ(f.call(3), "toggle");
  f.icon->Click(f.at(kOpen).id);
  EXPECT_EQ(f.call(4), "open");
  f.icon->LeftClick();
  EXPECT_EQ(f.call(5), "open");

  // A hidden item still sends the name it last showed.
  s.Servers = {server("X")};
  // The second item is hidden before its stored name would be replaced, so "Plain" stays behind
  // it.
  f.t->Update(s, {});
  f.icon->Click(f.at(kFirstServer + 1).id);
  EXPECT_EQ(f.call(6), "select:Plain");

  f.icon->Click(f.at(kQuit).id);
  EXPECT_EQ(f.call(7), "quit");
  EXPECT_FALSE(f.icon->Snapshot().ended) << "the program ends the tray, not the item";
  f.t->Quit();
  // The second call finds the quit flag set and returns at once.
  f.t->Quit();
  EXPECT_TRUE(f.icon->Snapshot().ended);
}

// Encodes RGBA pixels of one row as a PNG.
std::string encode(const std::vector<uint8_t>& px, int w, int h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // px must hold w * h * 4 bytes: the row stride of 0 below means rows without padding.
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(img, size, 0, px.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Gives RGBA bytes row by row, or an empty vector when the picture cannot be decoded; w and h are
// set only on success.
std::vector<uint8_t> decode(std::string_view png, int* w = nullptr, int* h = nullptr) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return {};
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  if (w) *w = img.width;
  if (h) *h = img.height;
  return px;
}

TEST(TrayGreyed, Pixels) {
  std::vector<uint8_t> in = {255, 255, 255, 255,  // white
                             0,   0,   0,   255,  // black
                             0,   110, 134, 255,  // the pictures' teal
                             0,   110, 134, 0,    // transparent
                             255, 0,   0,   128};
  auto g = greyed(encode(in, 5, 1));
  ASSERT_TRUE(g) << g.error().Text();
  int w, h;
  std::vector<uint8_t> out = decode(*g, &w, &h);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 1);
  // Teal: (587 * 110 + 114 * 134) / 1000 = 79, and 96 + 5 * 79 / 8 = 145. Half-clear red: 299 *
  // 255 / 1000 = 76 gives 143, and its alpha is 7 * 128 / 8 = 112. The transparent pixel turns
  // grey as well but keeps alpha 0.
  EXPECT_EQ(out, (std::vector<uint8_t>{255, 255, 255, 223, 96,  96, 96,  223, 145, 145,
                                       145, 223, 145, 145, 145, 0,  143, 143, 143, 112}));
  EXPECT_FALSE(greyed("not a picture"));
}

// Starts at the highest byte: 20 01 with n = 2 gives 0x0120. There is no range check, and n may be
// at most 4 for the result to fit.
uint32_t le(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

TEST(TrayIco, LayoutOfBothIconFiles) {
  // The list in icon.cpp is private to that file, so it is repeated here and must change with it,
  // order included.
  const int sizes[] = {16, 24, 32, 48, 64};
  for (bool grey : {false, true}) {
    std::string f = build(grey);
    // 86 is the 6-byte header plus five entries of 16, so the reads of header and entries below
    // stay in range.
    ASSERT_GE(f.size(), 86u);
    EXPECT_EQ(le(f, 0, 2), 0u);
    EXPECT_EQ(le(f, 2, 2), 1u);
    EXPECT_EQ(le(f, 4, 2), 5u);
    uint32_t offset = 6 + 16 * 5;
    for (int i = 0; i < 5; ++i) {
      size_t d = 6 + 16 * i;
      // A side below 256 is stored as it is, so the byte equals the size.
      EXPECT_EQ(le(f, d, 1), uint32_t(sizes[i]));
      EXPECT_EQ(le(f, d + 1, 1), uint32_t(sizes[i]));
      EXPECT_EQ(le(f, d + 2, 1), 0u);
      EXPECT_EQ(le(f, d + 3, 1), 0u);
      EXPECT_EQ(le(f, d + 4, 2), 1u);
      EXPECT_EQ(le(f, d + 6, 2), 32u);
      uint32_t size = le(f, d + 8, 4);
      EXPECT_EQ(le(f, d + 12, 4), offset);
      std::string_view png = std::string_view(f).substr(offset, size);
      std::string name = "icon-" + std::to_string(sizes[i]) + ".png";
      if (!grey) {
        EXPECT_EQ(png, *picture(name)) << "the pictures go in unchanged";
      } else {
        // Greys the picture a second time and compares bytes, so it relies on the same input being
        // encoded the same way each time.
        EXPECT_EQ(png, *greyed(*picture(name)));
      }
      offset += size;
    }
    // The last picture must end where the file does, with nothing after it.
    EXPECT_EQ(offset, f.size());
  }
}

TEST(TrayPictures, SquareRGBAOfTheirSize) {
  for (int size : {16, 24, 32, 48, 64}) {
    auto p = picture("icon-" + std::to_string(size) + ".png");
    ASSERT_TRUE(p) << size;
    // The header's data starts at byte 16 with two 4-byte sides, so the bit depth is at 24 and the
    // colour type at 25.
    EXPECT_EQ(uint8_t((*p)[24]), 8) << "bit depth";
    EXPECT_EQ(uint8_t((*p)[25]), 6) << "RGBA";
    int w, h;
    std::vector<uint8_t> px = decode(*p, &w, &h);
    EXPECT_EQ(w, size);
    EXPECT_EQ(h, size);
    // Transparent corner, teal edge, white shield in the middle.
    EXPECT_EQ(px[3], 0) << size;
    // Second pixel of the middle row: for 16 that is (8 * 16 + 1) * 4 = 516.
    size_t edge = (size_t(size / 2) * size + 1) * 4;
    EXPECT_EQ(std::vector<uint8_t>(px.begin() + edge, px.begin() + edge + 4),
              (std::vector<uint8_t>{0, 110, 134, 255}))
        << size;
    // 34% of the side across and down: for 16 that is column 5 of row 5, byte 340. Red alone tells
    // white from teal, whose red is 0.
    size_t mid = (size_t(size * 34 / 100) * size + size * 34 / 100) * 4;
    EXPECT_EQ(px[mid], 255) << size;
  }
  EXPECT_FALSE(picture("icon-128.png"));
}

}  // namespace
}  // namespace stavel::tray

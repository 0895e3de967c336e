#include "design/textfield.h"

#include "design/widgets_test.h"

namespace stavel::design {
namespace {

using namespace testing;
using gui::Key;
using gui::Modifiers;

struct fieldHarness : Harness {
  Editor ed;
  gui::Dimensions dims;
  std::function<void(TextFieldStyle&)> setup = [](TextFieldStyle&) {};

  gui::Frame draw(Duration at) {
    return frame(at, [&](Ctx& c) {
      TextFieldStyle s = TextField(*th, ed);
      s.Label = "Имя";
      setup(s);
      Ctx fc = c;
      fc.Cs.Min = {0, 0};
      fc.Cs.Max.X = 400;
      dims = s.Layout(fc);
    });
  }
};

TEST(TextField, BoxAndTextGeometry) {
  struct tc {
    const char* name;
    std::function<void(TextFieldStyle&)> setup;
    gui::Rect editor;  // where the text goes
    int height;        // of the box
  };
  const tc cases[] = {
      {"plain", [](TextFieldStyle&) {}, {{16, 22}, {384, 46}}, 56},
      {"symbols",
       [](TextFieldStyle& s) {
         s.LeadingIcon = "search";
         s.TrailingIcon = "close";
       },
       {{44, 22}, {352, 46}},
       56},
      {"multi-line, 0 lines asked",
       [](TextFieldStyle& s) { s.Multiline = true; },
       {{16, 24}, {384, 96}},
       104},
      {"multi-line, 1 line",
       [](TextFieldStyle& s) {
         s.Multiline = true;
         s.MinLines = 1;
       },
       {{16, 24}, {384, 48}},
       56},
      {"multi-line, 4 lines",
       [](TextFieldStyle& s) {
         s.Multiline = true;
         s.MinLines = 4;
       },
       {{16, 24}, {384, 120}},
       128},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fieldHarness h;
    h.setup = c.setup;
    gui::Frame f = h.draw(0s);
    EXPECT_EQ(h.dims.Size, (gui::Point{400, c.height}));
    const gui::AreaInfo* e = Harness::area(f, static_cast<gui::Editor*>(&h.ed));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Bounds, c.editor);
    EXPECT_EQ(e->Class, gui::Semantic::Editor);
    const gui::AreaInfo* b = Harness::area(f, &h.ed.box);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Bounds, (gui::Rect{{0, 0}, {400, c.height}}));
    EXPECT_EQ(b->Cur, gui::Cursor::Text);
    EXPECT_FALSE(b->Focusable);  // Tab goes to the text itself
  }
}

TEST(TextField, LabelFloatsOnFocusAndOutlineTurnsPrimary) {
  fieldHarness h;
  gui::Frame f = h.draw(0s);
  const tokens::Colors& c = h.th->Colors;
  auto l = h.ops().text("Имя");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->at.X, 16);
  EXPECT_EQ(l->at.Y, (56 - l->size.Y) / 2);  // resting, centred
  EXPECT_EQ(l->c, gc(c.OnSurfaceVariant));
  EXPECT_EQ(f.Img.At(1, 28), gc(c.Outline));

  h.click({395, 10});  // in the box, beside the text
  f = h.draw(10ms);
  EXPECT_TRUE(h.ed.Focused(Ctx{.Src = {&h.r, true}}));
  EXPECT_TRUE(f.Redraw);
  EXPECT_EQ(h.ops().text("Имя")->c, gc(c.Primary));  // at once
  f = h.draw(85ms);
  const float half = h.ed.floating.cur;
  EXPECT_GT(half, 0.5f);  // decelerating: most of the way at half time
  EXPECT_LT(half, 1.0f);
  f = h.draw(160ms);
  EXPECT_FALSE(f.Redraw);
  l = h.ops().text("ИМЯ");  // the caption style is upper case
  ASSERT_TRUE(l);
  EXPECT_EQ(l->at.Y, 6);
  EXPECT_EQ(f.Img.At(1, 28), gc(c.Primary));

  // Text keeps the label up after the focus leaves; clearing lets it sink.
  h.r.TextInput("Анна");
  h.draw(200ms);
  EXPECT_EQ(h.ed.Text(), "Анна");
  h.r.KeyDown(Key::Escape, {});
  h.draw(210ms);
  h.draw(400ms);
  EXPECT_EQ(h.ed.floating.cur, 1);
  EXPECT_EQ(h.ops().text("ИМЯ")->c, gc(c.OnSurfaceVariant));
  h.ed.SetText("");
  h.draw(410ms);
  f = h.draw(600ms);
  EXPECT_EQ(h.ed.floating.cur, 0);
  EXPECT_TRUE(h.ops().text("Имя"));
}

TEST(TextField, PlaceholderOnlyWhileFocusedAndEmpty) {
  fieldHarness h;
  h.setup = [](TextFieldStyle& s) { s.Placeholder = "example.com"; };
  h.draw(0s);
  EXPECT_FALSE(h.ops().text("example.com"));
  h.click({395, 10});
  h.draw(10ms);
  auto p = h.ops().text("example.com");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at.X, 16);
  EXPECT_EQ(p->at.Y, 22);
  EXPECT_EQ(p->c, gc(tokens::WithAlpha(h.th->Colors.OnSurfaceVariant, 0.7f)));
  h.r.TextInput("x");
  h.draw(20ms);
  EXPECT_FALSE(h.ops().text("example.com"));
}

TEST(TextField, ErrorReplacesHelperAndColoursEverything) {
  fieldHarness h;
  h.setup = [](TextFieldStyle& s) {
    s.Helper = "Подсказка";
    s.TrailingIcon = "error";
  };
  h.draw(0s);
  const tokens::Colors& c = h.th->Colors;
  auto help = h.ops().text("Подсказка");
  ASSERT_TRUE(help);
  EXPECT_EQ(help->at.X, 16);
  EXPECT_EQ(help->at.Y, 56 + 4);
  EXPECT_EQ(help->c, gc(c.OnSurfaceVariant));
  EXPECT_EQ(h.dims.Size.Y, 56 + 4 + help->size.Y);
  EXPECT_EQ(h.ops().text("error")->c, gc(c.OnSurfaceVariant));

  h.setup = [](TextFieldStyle& s) {
    s.Helper = "Подсказка";
    s.Error = "Неверный адрес";
    s.TrailingIcon = "error";
  };
  gui::Frame f = h.draw(1s);
  EXPECT_FALSE(h.ops().text("Подсказка"));
  EXPECT_EQ(h.ops().text("Неверный адрес")->c, gc(c.Error));
  EXPECT_EQ(h.ops().text("Имя")->c, gc(c.Error));
  EXPECT_EQ(h.ops().text("error")->c, gc(c.Error));
  EXPECT_EQ(f.Img.At(1, 28), gc(c.Error));
  auto sym = h.ops().text("error");
  // 20 dp symbol, its right edge 16 dp inside the box.
  EXPECT_NEAR(sym->at.X + sym->size.X / 2.0f, 400 - 16 - 10, 1);
}

TEST(TextField, FilledIndicatorIsTwoDpAlongTheBottom) {
  fieldHarness h;
  h.setup = [](TextFieldStyle& s) { s.Variant = TextFieldFilled; };
  h.draw(0s);
  const tokens::Colors& c = h.th->Colors;
  Walked w = h.ops();
  bool container = false, indicator = false;
  for (const PlacedFill& f : w.fills) {
    if (f.r == gui::Rect{{0, 0}, {400, 56}} && f.c == gc(c.SurfaceContainerHigh)) {
      container = true;
      EXPECT_EQ(f.radius, 4);
    }
    if (f.r == gui::Rect{{0, 54}, {400, 56}}) {
      indicator = true;
      EXPECT_EQ(f.c, gc(c.Outline));
    }
  }
  EXPECT_TRUE(container);
  EXPECT_TRUE(indicator);
}

TEST(TextField, DisabledIgnoresClicksAndTyping) {
  fieldHarness h;
  h.setup = [](TextFieldStyle& s) { s.Disabled = true; };
  gui::Frame f = h.draw(0s);
  bool layer = false;
  for (const gui::Op& o : h.last.List()) {
    if (auto* p = std::get_if<gui::op::PushOpacity>(&o)) layer |= p->Alpha == 0.55f;
  }
  EXPECT_TRUE(layer);
  EXPECT_EQ(Harness::area(f, static_cast<gui::Editor*>(&h.ed)), nullptr);
  h.click({100, 30});
  h.r.TextInput("x");
  h.r.KeyDown(Key::Tab, {});
  h.draw(10ms);
  EXPECT_FALSE(h.ed.Focused(Ctx{.Src = {&h.r, true}}));
  EXPECT_EQ(h.ed.Text(), "");
  EXPECT_EQ(h.ed.floating.cur, 0);
}

TEST(TextField, TrailingActionIsAButton) {
  fieldHarness h;
  h.setup = [](TextFieldStyle& s) {
    s.TrailingIcon = "close";
    s.TrailingAction = true;
    s.TrailingLabel = "Очистить";
  };
  gui::Frame f = h.draw(0s);
  const gui::AreaInfo* a = Harness::area(f, static_cast<gui::Clickable*>(&h.ed.Trailing));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Label, "Очистить");
  EXPECT_EQ(a->Class, gui::Semantic::Button);
  EXPECT_EQ(a->Bounds, (gui::Rect{{400 - 16 - 20, 18}, {400 - 16, 38}}));
  h.click(Harness::mid(a->Bounds));
  Ctx c{.Src = {&h.r, true}};
  EXPECT_TRUE(h.ed.Trailing.Clicked(c));
}

// Editing keys on a focused field: each step is typed text or a key with
// its modifiers, then the text and the selection expected after it.
TEST(TextField, EditingKeys) {
  struct step {
    std::string text;  // typed, when not empty
    Key key = Key::None;
    Modifiers mods{};
    std::string want;
    int selA, selB;  // byte offsets
  };
  const Modifiers shift{true, false, false}, ctrl{false, true, false};
  // "Привет" is 12 bytes, two per letter.
  const step steps[] = {
      {"Привет", Key::None, {}, "Привет", 12, 12},
      {"", Key::Left, {}, "Привет", 10, 10},
      {"", Key::Left, shift, "Привет", 8, 10},
      {"", Key::Backspace, {}, "Привт", 8, 8},
      {"", Key::Home, {}, "Привт", 0, 0},
      {"", Key::Delete, {}, "ривт", 0, 0},
      {"", Key::End, {}, "ривт", 8, 8},
      {"!", Key::None, {}, "ривт!", 9, 9},
      {"", Key::A, ctrl, "ривт!", 0, 9},
      {"", Key::C, ctrl, "ривт!", 0, 9},
      {"", Key::Right, {}, "ривт!", 9, 9},
      {"", Key::V, ctrl, "ривт!ривт!", 18, 18},
      {"", Key::Left, shift, "ривт!ривт!", 17, 18},
      {"", Key::X, ctrl, "ривт!ривт", 17, 17},
      {"", Key::Home, {}, "ривт!ривт", 0, 0},
      {"", Key::V, ctrl, "!ривт!ривт", 1, 1},
      {"", Key::Enter, {}, "!ривт!ривт", 1, 1},  // one line: no break
      {"", Key::Space, {}, "!ривт!ривт", 1, 1},  // blanks come as text
      {" ", Key::None, {}, "! ривт!ривт", 2, 2},
      {"", Key::Backspace, ctrl, "!ривт!ривт", 1, 1},
  };
  fieldHarness h;
  h.draw(0s);
  h.click({395, 10});
  h.draw(1ms);
  int i = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(i);
    if (!s.text.empty()) h.r.TextInput(s.text);
    if (s.key != Key::None) {
      h.r.KeyDown(s.key, s.mods);
      h.r.KeyUp(s.key, s.mods);
    }
    h.draw(Duration(2ms) * ++i);
    EXPECT_EQ(h.ed.Text(), s.want);
    EXPECT_EQ(h.ed.Selection(), (std::pair<int, int>{s.selA, s.selB}));
  }
  // A paste into one line turns its breaks into blanks.
  h.r.Clip().Write("a\r\nb\nc");
  h.ed.SetText("");
  h.r.KeyDown(Key::V, ctrl);
  h.draw(1s);
  EXPECT_EQ(h.ed.Text(), "a b c");
  EXPECT_EQ(h.ed.Len(), 5);
}

TEST(TextField, MultiLineEditing) {
  fieldHarness h;
  h.setup = [](TextFieldStyle& s) { s.Multiline = true; };
  h.draw(0s);
  h.click({395, 10});
  h.draw(1ms);
  h.r.TextInput("example.com");
  h.r.KeyDown(Key::Enter, {});
  h.r.TextInput("10.0.0.0/8");
  h.draw(2ms);
  EXPECT_EQ(h.ed.Text(), "example.com\n10.0.0.0/8");
  h.r.KeyDown(Key::Up, {});
  h.draw(3ms);
  EXPECT_LT(h.ed.Caret(), 12);  // on the first line
  h.r.KeyDown(Key::End, {});
  h.draw(4ms);
  EXPECT_EQ(h.ed.Caret(), 11);  // before the break
  h.r.KeyDown(Key::Down, {});
  h.r.KeyDown(Key::Down, {});
  h.draw(5ms);
  EXPECT_EQ(h.ed.Caret(), static_cast<int>(h.ed.Text().size()));
  // A click on the second line puts the caret there.
  gui::Frame f = h.draw(6ms);
  const gui::AreaInfo* e = Harness::area(f, static_cast<gui::Editor*>(&h.ed));
  ASSERT_NE(e, nullptr);
  h.click({static_cast<float>(e->Bounds.Min.X + 1), static_cast<float>(e->Bounds.Min.Y + 36)});
  h.draw(7ms);
  EXPECT_EQ(h.ed.Caret(), 12);
  EXPECT_EQ(h.dims.Size.Y, 104);  // two lines still fit the three-line minimum
}

}  // namespace
}  // namespace stavel::design

namespace stavel::design {
namespace {

using namespace testing;

// A focused single-line field scrolls its text sideways to keep the caret in
// view, shows the selection in Primary at 30 % and the caret only while
// focused.
TEST(TextField, OneLineScrollSelectionAndCaret) {
  Harness h;
  Editor ed;
  auto draw = [&](Duration at) {
    return h.frame(at, [&](Ctx& c) {
      TextFieldStyle s = TextField(*h.th, ed);
      s.Label = "Адрес";
      Ctx fc = c;
      fc.Cs = {{0, 0}, {160, 600}};
      s.Layout(fc);
    });
  };
  const std::string longText = "очень-длинный-адрес-сервера.example.com";
  ed.SetText(longText);
  draw(0s);
  EXPECT_EQ(h.ops().text(longText)->at.X, 16);  // unfocused: the start shows
  h.click({150, 5});
  draw(1s);
  auto t = h.ops().text(longText);
  ASSERT_TRUE(t);
  EXPECT_LT(t->at.X, 16);                         // scrolled to the caret at the end
  EXPECT_NEAR(t->at.X + t->size.X, 160 - 16, 3);  // the end lies at the text's right edge
  const tokens::Colors& c = h.th->Colors;
  auto caret = [&]() {
    int n = 0;
    for (const PlacedFill& f : h.ops().fills) n += f.c == gc(c.Primary) && f.r.Dx() <= 2;
    return n;
  };
  EXPECT_EQ(caret(), 1);

  h.r.KeyDown(gui::Key::Home, {true, false, false});  // select to the start
  draw(2s);
  EXPECT_EQ(h.ops().text(longText)->at.X, 16);
  EXPECT_EQ(ed.Selection(), (std::pair<int, int>{0, static_cast<int>(longText.size())}));
  // The selection may come in several ranges (one per run of a script); it
  // starts at the text and runs past the clip at the text's right edge.
  int selFrom = 1 << 20, selTo = 0;
  for (const PlacedFill& f : h.ops().fills) {
    if (f.c == gc(tokens::WithAlpha(c.Primary, 0.3f))) {
      selFrom = std::min(selFrom, f.r.Min.X);
      selTo = std::max(selTo, f.r.Max.X);
    }
  }
  const bool selection = selFrom == 16 && selTo > 160 - 16;
  EXPECT_TRUE(selection);

  h.r.KeyDown(gui::Key::Escape, {});
  draw(3s);
  EXPECT_EQ(caret(), 0);
}

}  // namespace
}  // namespace stavel::design

namespace stavel::design {
namespace {

using namespace testing;

// Lines wrapped inside one paragraph and paragraph breaks both count as
// lines for Home, End, Up and Down.
TEST(TextField, WrappedLinesAndParagraphs) {
  Harness h;
  Editor ed;
  gui::Dimensions d;
  auto draw = [&](Duration at) {
    return h.frame(at, [&](Ctx& c) {
      TextFieldStyle s = TextField(*h.th, ed);
      s.Multiline = true;
      s.MinLines = 1;
      Ctx fc = c;
      fc.Cs = {{0, 0}, {200, 600}};
      d = s.Layout(fc);
    });
  };
  // 168 px of text width: the first paragraph wraps.
  ed.SetText("alpha beta gamma delta epsilon zeta\nomega");
  draw(0s);
  h.click({190, 5});
  draw(1ms);
  EXPECT_GT(d.Size.Y, 24 + 3 * 24);  // at least two wrapped lines and the second paragraph
  ed.SetCaret(0, 0);
  h.r.KeyDown(gui::Key::End, {});
  draw(2ms);
  const int firstEnd = ed.Caret();
  EXPECT_GT(firstEnd, 0);
  EXPECT_LT(firstEnd, 35);
  EXPECT_NE(ed.Text()[firstEnd - 1], ' ');  // before the blank that broke the line
  h.r.KeyDown(gui::Key::Home, {});
  draw(3ms);
  EXPECT_EQ(ed.Caret(), 0);
  h.r.KeyDown(gui::Key::Down, {});
  draw(4ms);
  EXPECT_GT(ed.Caret(), firstEnd);  // on the wrapped line, same paragraph
  EXPECT_LE(ed.Caret(), 35);
  for (int i = 0; i < 4; ++i) h.r.KeyDown(gui::Key::Down, {});
  draw(5ms);
  EXPECT_EQ(ed.Caret(), static_cast<int>(ed.Text().size()));  // "omega", then the end
  h.r.KeyDown(gui::Key::Home, {});
  h.r.KeyDown(gui::Key::Backspace, {});  // joins the paragraphs
  draw(6ms);
  EXPECT_EQ(ed.Text(), "alpha beta gamma delta epsilon zetaomega");
  EXPECT_EQ(ed.Caret(), 35);
}

}  // namespace
}  // namespace stavel::design

namespace stavel::design {
namespace {

using namespace testing;

TEST(TextField, DragSelects) {
  Harness h;
  Editor ed;
  ed.SetText("example.com");
  auto draw = [&](Duration at) {
    return h.frame(at, [&](Ctx& c) {
      TextFieldStyle s = TextField(*h.th, ed);
      Ctx fc = c;
      fc.Cs = {{0, 0}, {300, 600}};
      s.Layout(fc);
    });
  };
  draw(0s);
  h.r.PointerDown({16, 34});  // before the first letter
  EXPECT_TRUE(h.r.PointerMove({200, 34}));
  draw(1s);
  EXPECT_EQ(ed.Selection(), (std::pair<int, int>{0, 11}));  // past the end: all of it
  h.r.PointerMove({17 + 8, 34});
  h.r.PointerUp({17 + 8, 34});
  draw(2s);
  const auto [a, b] = ed.Selection();
  EXPECT_EQ(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_LT(b, 4);
}

}  // namespace
}  // namespace stavel::design

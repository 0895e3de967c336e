// The routing page and the rule dialog. The window keeps no routing of its
// own: every change copies the status's record, changes the copy and sends it
// whole.
#include "internal/base/strings.h"
#include "internal/ui/paint.h"
#include "internal/ui/state.h"
#include "internal/ui/text.h"

namespace stavel::ui {

namespace {

tokens::TextStyle sized(tokens::TextStyle s, float sp) {
  s.Size = sp;
  return s;
}

// The first string is the value kept in a rule's Action and in the routing's Default, the second
// is the text on the button. The page's control for other traffic and the rule dialog share this
// list, so a change here shows in both.
const std::vector<design::SegmentedOption> actionOptions{
    {"proxy", "Через Orvane", ""}, {"direct", "Напрямую", ""}, {"block", "Блокировать", ""}};
const std::vector<design::SegmentedOption> kindOptions{{"domain", "Домены", ""},
                                                       {"ip", "IP", ""},
                                                       {"process", "Программы", ""},
                                                       {"category", "Категории", ""}};

// "domain:example.com" becomes "example.com"; a value with another prefix or none comes back
// unchanged. openRule passes values of every kind through it, not only those of domain rules.
std::string withoutDomainPrefix(const std::string& v) {
  return v.starts_with("domain:") ? v.substr(7) : v;
}

}  // namespace

// Without done, the error of the update is returned to act. With done, the error goes to done
// alone and act gets an empty one, so the caller has to show the failure itself, as ruleDialog
// does under its text field.
void UI::saveRouting(ipc::Routing r, std::function<void(base::Error)> done) {
  // The job can outlast the frame that queued it, so it owns its routing and its callback instead
  // of referring to the caller's.
  act("routing", [this, r = std::move(r), done = std::move(done)](const base::Context& ctx) {
    ipc::Settings s;
    s.Routing = r;
    base::Error err = b->Update(ctx, s);
    if (!done) return err;
    done(err);
    return base::Error{};
  });
}

// Fills the fields that ruleDialog reads and opens the dialog. An index of -1 means a new rule;
// any other is the position that saving will replace.
void UI::openRule(int i, const std::string& kind, const std::vector<std::string>& values,
                  const std::string& action) {
  ruleIndex = i;
  {
    // The completion of a save writes ruleErr too, hence the lock. Clearing it keeps the failure
    // of an earlier save out of the newly opened dialog.
    std::lock_guard l(mu);
    ruleErr.clear();
  }
  ruleKind.Value = kind;
  ruleAction.Value = action;
  std::string text;
  // One value per line and no newline at the end: "domain:a.com" and "b.com" give the lines a.com
  // and b.com. An empty list gives an empty text, with which the save button stays disabled.
  for (size_t k = 0; k < values.size(); ++k) {
    if (k) text += '\n';
    text += withoutDomainPrefix(values[k]);
  }
  ruleValues.SetText(text);
  ruleDlg.Open();
}

// Does nothing, and leaves the current page as it is, when there is no status yet or the index is
// outside the list. The local s keeps the status alive while r refers into it.
void UI::ShowRule(int i) {
  StatusPtr s = status_();
  if (!s || i < 0 || i >= static_cast<int>(s->Routing.Rules.size())) return;
  nav.Value = "routing";
  const ipc::Rule& r = s->Routing.Rules[i];
  openRule(i, r.Kind, r.Values, r.Action);
}

gui::Dimensions UI::routing(const ipc::Status& s, const std::string& busy, Ctx& gtx) {
  // Each edit below starts from this copy, and the widgets built further down hold references into
  // it. They must therefore be laid out before this method returns, which the call to page does.
  const ipc::Routing R = s.Routing;
  const tokens::Typography& ty = th->Typography;
  // Comparing with the default in force means that choosing the option already shown sends
  // nothing.
  if (routeDefault.Update(gtx) && routeDefault.Value != R.Otherwise()) {
    ipc::Routing n = R;
    n.Default = routeDefault.Value;
    saveRouting(std::move(n));
  }
  // The control goes back to what the status says, so a new choice stays visible only once the
  // status carries it.
  routeDefault.Value = R.Otherwise();
  // The order matters: the status's value goes in first and Update then flips it on a click.
  // Assigning after Update would throw the click away.
  routeRU.Value = R.RU;
  if (routeRU.Update(gtx)) {
    ipc::Routing n = R;
    n.RU = routeRU.Value;
    saveRouting(std::move(n));
  }
  // Row state belongs to a position in the list, not to a rule. The vector only grows here, and
  // since it holds pointers, the buttons of existing rows keep their addresses when it does.
  const int n = static_cast<int>(R.Rules.size());
  while (static_cast<int>(rules.size()) < n) rules.push_back(std::make_unique<ruleRow>());
  for (int i = 0; i < n; ++i) {
    ruleRow& row = *rules[i];
    // A fresh copy for each row, so a move or a deletion changes the routing of the status and
    // nothing else. With rules A, B, C, "up" on row 1 sends B, A, C and "down" on the same row
    // sends A, C, B.
    ipc::Routing next = R;
    if (row.edit.Clicked(gtx)) {
      openRule(i, R.Rules[i].Kind, R.Rules[i].Values, R.Rules[i].Action);
    } else if (row.up.Clicked(gtx) && i > 0) {
      std::swap(next.Rules[i - 1], next.Rules[i]);
      saveRouting(std::move(next));
    } else if (row.down.Clicked(gtx) && i < n - 1) {
      std::swap(next.Rules[i], next.Rules[i + 1]);
      saveRouting(std::move(next));
    } else if (row.del.Clicked(gtx)) {
      next.Rules.erase(next.Rules.begin() + i);
      saveRouting(std::move(next));
    }
  }
  // The index -1 makes ruleDialog append the rule; it starts as an empty domain rule that goes
  // direct.
  if (addRule.Clicked(gtx)) openRule(-1, "domain", {}, "direct");

  Widget other = [&](Ctx& g) {
    design::SegmentedButtonStyle seg = design::SegmentedButton(*th, routeDefault);
    seg.Options = actionOptions;
    seg.Small = true;
    seg.FullWidth = true;
    return section(
        g, "остальной трафик", {}, false,
        {W(design::Muted(*th, ty.BodyMd, "Куда идёт всё, что не подошло ни под одно правило")),
         W(seg), W(design::Muted(*th, ty.BodySm, defaultNote(R.Otherwise())))});
  };
  Widget own = ruleList(R.Rules, busy);
  Widget ready = [&](Ctx& g) {
    design::SwitchStyle ru = design::Switch(*th, routeRU);
    ru.Label = "Российские сайты напрямую";
    ru.Description =
        "Домены .ru, .рф и другие российские зоны, сайты из категории category-ru и российские "
        "сети. Проверяются после ваших правил";
    ru.Disabled = busy == "routing";
    std::string facts =
        "Список категорий ещё не загружен: правила по категориям заработают после загрузки";
    // Geosite is optional: until the status has it, the text says that category rules do not work
    // yet.
    if (s.Geosite) {
      facts = base::Sprintf("Категорий в списке: %d, обновлён %s", s.Geosite->Categories,
                            date(s.Geosite->Updated));
    }
    return section(g, "готовые правила", {}, false,
                   {W(ru), W(design::Muted(*th, ty.BodySm, facts))});
  };
  Widget how = [&](Ctx& g) {
    return section(
        g, "как это работает", {}, true,
        {W(design::Muted(*th, ty.BodyMd,
                         "Правила проверяются сверху вниз, первое подходящее решает, куда пойдёт "
                         "соединение. Всё, что не подошло ни под одно правило, идёт так, как "
                         "выбрано в «Остальном трафике».")),
         W(design::Muted(*th, ty.BodyMd,
                         "Домены узнаются по адресу сайта в HTTPS и HTTP. Для других протоколов "
                         "используйте правила по IP или по программе.")),
         W(design::Muted(*th, ty.BodyMd,
                         "Изменения применяются сразу: подключение прервётся на секунду."))});
  };
  // A narrow window puts the default for other traffic above the user's rules; a wide one gives
  // the rules a column of their own with the larger weight, 1.6.
  return page(gtx, routeList, [&](Ctx& g) {
    if (!wide(g)) return stack(g, {other, own, ready, how}, 16);
    return columnsWeighted(g, {own}, {other, ready, how}, 1.6f);
  });
}

// The returned widget refers to rs and does not copy it, so the list must outlive the layout. The
// copy of the routing in UI::routing does.
Widget UI::ruleList(const std::vector<ipc::Rule>& rs, const std::string& busy) {
  return [this, &rs, busy](Ctx& gtx) {
    const tokens::Typography& ty = th->Typography;
    const int n = static_cast<int>(rs.size());
    // Stays an empty widget when there are no rules, so the heading shows no "0 правил".
    Widget trailing;
    if (n > 0) {
      trailing =
          W(design::Muted(*th, sized(ty.Mono, 13),
                          base::Sprintf("%d %s", n, plural(n, "правило", "правила", "правил"))));
    }
    std::vector<Widget> items;
    if (n == 0) {
      items.push_back(W(design::Muted(
          *th, ty.BodyMd,
          "Правил пока нет: весь трафик идёт так, как выбрано в «Остальном трафике».")));
    }
    for (int i = 0; i < n; ++i) items.push_back(ruleItem(i, rs[i], n, busy));
    design::ButtonStyle add = design::Button(*th, addRule, "Добавить правило");
    add.Variant = design::ButtonTonal;
    add.Icon = "add";
    add.Disabled = !busy.empty();
    items.push_back(W(add));
    return section(gtx, "свои правила", trailing, false, items);
  };
}

Widget UI::ruleItem(int i, const ipc::Rule& r, int n, const std::string& busy) {
  return [this, i, &r, n, busy](Ctx& gtx) {
    ruleRow& row = *rules[i];
    // The full summary comes first, the shorter forms follow. With five values the loop below adds
    // the summaries of two values and of one; with two values only that of one; with a single
    // value or none it adds nothing.
    design::ListItemStyle it = design::ListItem(*th, summary(r.Values));
    // Where the headline would be cut, fewer values go before «и ещё N», so
    // that the count stays in sight.
    for (size_t k = std::min<size_t>(r.Values.size(), 3); k-- > 1;)
      it.Shorter.push_back(summary(r.Values, k));
    it.Overline = ipc::ActionLabel(r.Action) + " · " + ipc::KindLabel(r.Kind);
    it.LeadingIcon = kindIcon(r.Kind);
    it.Clickable = &row.edit;
    auto button = [&](design::Clickable& c, const char* icon, const char* label, bool off) {
      design::IconButtonStyle ib = design::IconButton(*th, c, icon, label);
      ib.Variant = design::IconButtonStandard;
      ib.Size = design::SizeSmall;
      // A running job disables the buttons in every row. Each change sends the whole routing built
      // from the current status, so two changes made from the same status would overwrite one
      // another.
      ib.Disabled = off || !busy.empty();
      return W(ib);
    };
    // The first row cannot go up and the last cannot go down; UI::routing checks the same limits
    // again before it swaps.
    Widget up = button(row.up, "arrow_upward", "Выше", i == 0);
    Widget down = button(row.down, "arrow_downward", "Ниже", i == n - 1);
    Widget del = button(row.del, "delete", "Удалить", false);
    it.Trailing = [up, down, del](Ctx& g) { return design::row(g, 0, {up, down, del}); };
    return flush(gtx, [&it](Ctx& g) { return it.Layout(g); });
  };
}

void UI::ruleDialog(const ipc::Status& s, const std::string& busy, Ctx& gtx) {
  std::string err;
  {
    std::lock_guard l(mu);
    // A successful save only sets ruleClose from its job. The dialog itself is closed here, in the
    // frame, and the flag is reset so that it closes once.
    if (ruleClose) {
      ruleClose = false;
      ruleDlg.Close();
    }
    // A copy, so that the lock is not held during the layout below.
    err = ruleErr;
  }
  if (ruleCancel.Clicked(gtx)) ruleDlg.Close();
  if (ruleSave.Clicked(gtx)) {
    ipc::Rule rule{ruleKind.Value, splitValues(ruleKind.Value, ruleValues.Text()),
                   ruleAction.Value};
    ipc::Routing r = s.Routing;
    // A new rule goes to the end. So does an edited one whose position no longer exists because
    // the list has become shorter since the dialog opened: index 3 with two rules left appends
    // instead of writing past the end.
    if (ruleIndex < 0 || ruleIndex >= static_cast<int>(r.Rules.size())) {
      r.Rules.push_back(std::move(rule));
    } else {
      r.Rules[ruleIndex] = std::move(rule);
    }
    {
      // Both the shared text and this frame's copy are cleared, so the old error disappears at the
      // click and not a frame later.
      std::lock_guard l(mu);
      ruleErr.clear();
      err.clear();
    }
    // The dialog stays open with the typed text until the service answers: an error appears under
    // the field, a success closes the dialog through ruleClose.
    saveRouting(std::move(r), [this](base::Error e) {
      std::lock_guard l(mu);
      if (e) {
        ruleErr = ipc::UserText(e);
      } else {
        ruleClose = true;
      }
    });
  }
  design::DialogStyle dlg =
      design::Dialog(*th, ruleDlg, ruleIndex < 0 ? "Новое правило" : "Правило");
  dlg.Icon = "alt_route";
  dlg.Width = 520;
  dlg.Sheet = false;
  design::ButtonStyle no = design::Button(*th, ruleCancel, "Отмена");
  no.Variant = design::ButtonText;
  design::ButtonStyle yes = design::Button(*th, ruleSave, "Сохранить");
  yes.Variant = design::ButtonFilled;
  // Spaces and line breaks alone count as no values.
  const bool blank = base::TrimUnicodeSpace(ruleValues.Text()).empty();
  yes.Disabled = !busy.empty() || blank;
  dlg.Actions = {W(no), W(yes)};
  const tokens::Typography& ty = th->Typography;
  dlg.Layout(gtx, [&](Ctx& g) {
    // The hint below is built before the kind choice is laid out: take the
    // choice's clicks first so that the hint shows the new kind in this frame.
    ruleKind.Update(g);
    design::SegmentedButtonStyle kind = design::SegmentedButton(*th, ruleKind);
    kind.Options = kindOptions;
    design::TextFieldStyle field = design::TextField(*th, ruleValues);
    field.Label = "Что проверять";
    field.Multiline = true;
    field.MinLines = 4;
    field.Helper = valueHint(ruleKind.Value);
    field.Error = err;
    design::SegmentedButtonStyle action = design::SegmentedButton(*th, ruleAction);
    action.Options = actionOptions;
    return stack(g,
                 {W(design::Label(*th, ty.TitleSm, "Вид")), W(kind), W(field),
                  W(design::Label(*th, ty.TitleSm, "Куда отправлять")), W(action)},
                 12);
  });
}

}  // namespace stavel::ui

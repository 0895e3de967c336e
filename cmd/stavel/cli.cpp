/*
 * Runs one terminal command: Run maps the first word to a function, which calls the service
 * through the client in Env and prints Russian text to Env's streams. Commands return an error
 * instead of printing it, and Run turns that into an error line and an exit code. Before any
 * command starts, Run puts a filtering buffer in front of both streams, so later output passes
 * through it. Commands that change something send the change first and report success only if the
 * call worked. Sign-in also starts a background task that reads pasted addresses while the command
 * waits, which is why error lines are written under a lock.
 */
#include "cmd/stavel/cli.h"

#include <utf8proc.h>

#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "internal/base/strings.h"
#include "internal/ipc/ipc.h"
#include "internal/osutil/osutil.h"
#include "internal/ui/format.h"

namespace stavel::cli {

using namespace std::chrono_literals;

// Printed to the normal output by help and to the error output for an unknown command.
const std::string_view kUsage =
    "stavel — Orvane Stavel в терминале\n"
    "\n"
    "  stavel                  состояние (то же, что status)\n"
    "  stavel tui              интерактивный экран: подключение, серверы, вход\n"
    "  stavel login            войти в аккаунт Orvane\n"
    "  stavel login --no-wait  только вывести ссылку для входа (вход ждёт 15 минут)\n"
    "  stavel login paste <адрес>  завершить вход адресом из строки браузера\n"
    "  stavel logout [--forget]  выйти; --forget ещё и удалит это устройство из аккаунта\n"
    "  stavel up               подключиться\n"
    "  stavel down             отключиться\n"
    "  stavel servers          серверы и их задержка\n"
    "  stavel use <имя|auto>   выбрать сервер (часть имени тоже подходит) или автовыбор\n"
    "  stavel auto on|off      подключаться при старте системы\n"
    "  stavel refresh          обновить подписку и серверы\n"
    "  stavel route            правила маршрутизации\n"
    "  stavel route add <вид> <действие> <значение>…\n"
    "                          вид: domain, ip, process, category;\n"
    "                          действие: vpn, direct, block. Пример:\n"
    "                          stavel route add domain direct yandex.ru vk.com\n"
    "  stavel route rm <номер> удалить правило\n"
    "  stavel route ru on|off  российские сайты напрямую\n"
    "  stavel route default vpn|direct|block\n"
    "                          куда идёт всё, что не подошло под правила\n"
    "  stavel update           проверить обновления и установить, если есть\n"
    "  stavel update check     только проверить\n"
    "  stavel version          версии\n";

// The spawn function captures this and in points into a stream owned here, so an Env has to stay
// at one address while it is in use.
Env::Env()
    : c(ipc::NewClient()),
      out(&std::cout),
      err(&std::cerr),
      open(osutil::OpenURL),
      now(base::Time::Now),
      sleep([](const base::Context& ctx, std::chrono::milliseconds d) { return ctx.Sleep(d); }),
      spawn([this](std::function<void()> f) {
        // Go reports a task it could not start; the command goes on without that task.
        if (auto e = tasks_.Go(std::move(f))) ErrLine("stavel: " + e.Text());
      }),
      stdin_(std::make_unique<StdinBuf>()),
      stdinStream_(std::make_unique<std::istream>(stdin_.get())) {
  in = stdinStream_.get();
}

Env::~Env() {
  // The paste task waits for a line: end that read, then the task.
  stdin_->Stop();
  tasks_.Wait();
}

namespace {

// Passes what is written through base::Printable (line feeds kept) to
// another stream buffer, a line or a flush at a time. A character cut by a
// flush waits for its rest. Nothing reaches the target from the destructor:
// the commands flush what they wrote, and the target may be gone by then.
class printableBuf : public std::streambuf {
 public:
  // The target buffer is borrowed, not owned.
  explicit printableBuf(std::streambuf* to) : to_(to) {}

 protected:
  // No put area is set up, so single characters arrive here one by one. An eof argument adds
  // nothing and is answered with a value that is not eof, which means success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    if (c == '\n') emit();
    return c;
  }
  // Text with a line feed anywhere in it sends out everything held, not just the part up to the
  // line feed. Text without one waits for a later line feed or flush.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    if (std::string_view(s, static_cast<size_t>(n)).find('\n') != std::string_view::npos) emit();
    return n;
  }
  // Sends what is held and then flushes the target too; its result is the target's.
  int sync() override {
    emit();
    return to_->pubsync();
  }

 private:
  // The length of a UTF-8 sequence at the end of pending_ that lacks bytes.
  size_t unfinished() const {
    // Walks back over continuation bytes to the lead byte and compares the length it announces
    // with the bytes present. For a tail of E2 82 the lead is found at back = 2 and wants 3, so 2
    // bytes are held back; with E2 82 AC it wants 3, has 3, and the result is 0. Three steps are
    // enough because the longest sequence has four bytes, so a cut one has at most three.
    const size_t n = pending_.size();
    for (size_t back = 1; back <= std::min<size_t>(3, n); ++back) {
      const auto b = static_cast<unsigned char>(pending_[n - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte
      const size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      return want > back ? back : 0;
    }
    return 0;
  }
  void emit() {
    // The cut tail must not go through Printable yet, as it would be judged without its remaining
    // bytes. It stays in pending_ and is completed by the next write.
    const size_t keep = unfinished();
    const std::string text =
        base::Printable(std::string_view(pending_).substr(0, pending_.size() - keep), true);
    to_->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    pending_.erase(0, pending_.size() - keep);
  }

  // Not owned; it must stay alive as long as something may be written or flushed.
  std::streambuf* to_;
  std::string pending_;
};

}  // namespace

void Env::ErrLine(std::string_view text) {
  // The paste task and the command can report errors at the same time; the lock keeps their lines
  // whole. Run takes the same lock when it prints the usage text to this stream.
  std::lock_guard l(errmu_);
  *err << text << '\n' << std::flush;
}

// ---- text helpers ----------------------------------------------------------

std::string Date(const base::Time& t) {
  base::Time l = t.Local();
  // Adding the offset to the Unix seconds makes the day boundary fall at local midnight. With an
  // offset of 10800, 22:30 UTC on the 1st becomes 01:30 on the 2nd and is printed as the 2nd.
  // floor, unlike plain division, also picks the right day before 1970.
  auto days = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(l.Unix() + l.Offset())));
  std::chrono::year_month_day ymd(days);
  return base::Sprintf("%02d.%02d.%04d", static_cast<unsigned>(ymd.day()),
                       static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
}

std::string Duration(std::chrono::nanoseconds d) {
  // Half a second rounds away from zero.
  int64_t ns = d.count();
  int64_t s = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  if (s >= 3600) return base::Sprintf("%s%dh%dm%ds", sign, s / 3600, s / 60 % 60, s % 60);
  if (s >= 60) return base::Sprintf("%s%dm%ds", sign, s / 60, s % 60);
  return base::Sprintf("%s%ds", sign, s);
}

// Measures the first column, then pads each left cell to the widest plus two spaces. Width is
// counted in code points, not bytes, because the labels are Cyrillic: next to a 7-letter label, a
// 5-letter one gets 4 spaces.
std::string Columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  // A cell is one line: a line feed in a name from outside is no row break.
  for (const auto& [a, b] : rows) width = std::max(width, base::RuneCount(base::Printable(a)));
  std::string out;
  for (const auto& [a, b] : rows) {
    // The padding has to be worked out from the same cleaned text that was measured. With the raw
    // cell, the subtraction below could go under zero and wrap around, as size_t is unsigned.
    const std::string left = base::Printable(a);
    out += left;
    out.append(width - base::RuneCount(left) + 2, ' ');
    out += base::Printable(b);
    out += '\n';
  }
  return out;
}

namespace {

std::string Lower(std::string_view s) {
  // Server names are often Cyrillic, so case folding goes beyond ASCII;
  // invalid bytes stay as they are.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Moving on by a single byte keeps the loop advancing and lets decoding resume at the next
    // valid character.
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    // Advances by the bytes read, not by the bytes written: a lower-case letter may be encoded in
    // a different length.
    i += static_cast<size_t>(n);
  }
  return out;
}

// A state not listed here gives an empty label, so the status table shows a blank value for it.
std::string StateLabel(std::string_view state) {
  if (state == "connected") return "подключено";
  if (state == "connecting") return "подключается";
  if (state == "disconnected") return "отключено";
  return "";
}

// The command line says vpn where the routing rules say proxy. Other words pass through unchanged
// and unchecked.
std::string Vpn(const std::string& action) { return action == "vpn" ? "proxy" : action; }

// Drops a single leading v, so that v0.4.0 and 0.4.0 compare as equal when Update looks for the
// new version.
std::string_view NoV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

// A whole number as Go's strconv.Atoi reads it.
bool Atoi(std::string_view s, int64_t* out) {
  // The out value is written only on success. An empty text, a lone sign or a character that is
  // not a digit gives false.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, so v itself can't overflow. At v = 922337203685477580 the digit 7
    // still fits, while 8 lowers the bound to 922337203685477579 and is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) out += sep;
    out += v[i];
  }
  return out;
}

// The paste task of the interactive sign-in. Reads lines until input ends or
// a line is too long to be an address.
void PasteTask(std::shared_ptr<ipc::Client> c, base::Context ctx, std::istream* in, Env* env) {
  constexpr size_t kMaxLine = 65536;
  // Reads the buffer directly, character by character, so the stream's own state flags play no
  // part and the end of input is seen as eof from sbumpc.
  std::streambuf* sb = in->rdbuf();
  for (;;) {
    std::string line;
    bool eof = false;
    for (;;) {
      int ch = sb->sbumpc();
      if (ch == std::char_traits<char>::eof()) {
        eof = true;
        break;
      }
      if (ch == '\n') break;
      line += static_cast<char>(ch);
      // Ends the whole task, not just this line; nothing of the long line is sent.
      if (line.size() >= kMaxLine) return;
    }
    std::string_view addr = base::TrimUnicodeSpace(line);
    if (!addr.empty()) {
      // A refused address is only reported. The loop goes on, so the user can paste another one.
      if (auto e = c->PasteLogin(ctx, std::string(addr))) env->ErrLine(ipc::UserText(e));
    }
    // Checked after the line is handled, so a last line without a line feed is still sent.
    if (eof) return;
  }
}

}  // namespace

// ---- commands ----------------------------------------------------------------

base::Error Status(Env& env) {
  ipc::Status s;
  if (auto e = env.c->Status(env.ctx, &s)) return e;
  // Being signed out is an answer, not a failure: the hint goes to the normal output and the exit
  // code stays 0.
  if (!s.SignedIn) {
    *env.out << "Не выполнен вход. Войдите: stavel login\n";
    return {};
  }
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Аккаунт", s.Email);
  if (s.Access) {
    const ipc::Access& a = *s.Access;
    // Without active access the reason takes the place of the plan name. An active plan with an
    // empty name gets no row.
    std::string plan = a.Active ? a.Plan : "нет доступа (" + a.Reason + ")";
    if (!plan.empty()) rows.emplace_back("Тариф", plan);
    if (a.ExpiresAt) rows.emplace_back("Действует до", Date(*a.ExpiresAt));
    std::string traffic = ui::bytes(a.TrafficUsed);
    // A limit below 1 is left out, and only the used amount is shown.
    if (a.TrafficLimit >= 1) traffic += " из " + ui::bytes(a.TrafficLimit);
    rows.emplace_back("Трафик за месяц", traffic);
  }
  if (s.Device) rows.emplace_back("Устройство", s.Device->Name);
  std::string conn = StateLabel(s.State);
  if (s.State == "connected") {
    auto since = env.now().Sub(s.ConnectedAt);
    // ConnectedAt comes from the service and can lie after this program's now; the clamp then
    // shows 0s instead of a negative time.
    if (since < std::chrono::nanoseconds(0)) since = std::chrono::nanoseconds(0);
    conn += " · " + s.Active + " · " + Duration(since);
  }
  rows.emplace_back("Подключение", conn);
  if (s.State == "connected") {
    rows.emplace_back("За сеанс", "↑ " + ui::bytes(s.Up) + "  ↓ " + ui::bytes(s.Down));
  }
  rows.emplace_back("Сервер", s.Selected.empty() ? "автоматически (самый быстрый)" : s.Selected);
  if (s.AutoConnect) rows.emplace_back("При старте", "подключаться");
  if (!s.Error.empty()) rows.emplace_back("Ошибка", s.Error);
  *env.out << Columns(rows);
  return {};
}

// The first line is flushed before the call because Connect may take a while; the status table
// afterwards comes from a new request.
base::Error Up(Env& env) {
  *env.out << "Подключаюсь…\n" << std::flush;
  if (auto e = env.c->Connect(env.ctx)) return e;
  return Status(env);
}

base::Error Down(Env& env) {
  if (auto e = env.c->Disconnect(env.ctx)) return e;
  *env.out << "Отключено.\n";
  return {};
}

base::Error Servers(Env& env) {
  ipc::Status s;
  if (auto e = env.c->Status(env.ctx, &s)) return e;
  if (s.Servers.empty()) {
    *env.out << "Серверов нет: войдите (stavel login) или обновите (stavel refresh).\n";
    return {};
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& sv : s.Servers) {
    // The active server's mark wins when the same server is also the selected one.
    std::string mark = sv.Name == s.Active ? "●" : sv.Name == s.Selected ? "○" : " ";
    // Alive has three states: unset means not measured, true shows the delay, false means no
    // answer. Unset must be tested first, since the next test dereferences it.
    std::string delay = !sv.Alive   ? "—"
                        : *sv.Alive ? base::Sprintf("%d мс", sv.Delay)
                                    : "не отвечает";
    rows.emplace_back(mark + " " + sv.Name, delay);
  }
  *env.out << Columns(rows);
  if (s.State != "connected") *env.out << "\nЗадержка видна при подключении.\n";
  return {};
}

base::Error Use(Env& env, const std::vector<std::string>& rest) {
  // The words are joined again, so a server name with spaces works without quotes.
  std::string want = Join(rest, " ");
  if (want.empty()) return base::Error::New("stavel use <имя сервера|auto>");
  std::string name;
  // For auto the name stays empty, and an empty selection is what Status shows as automatic.
  if (want != "auto") {
    ipc::Status s;
    if (auto e = env.c->Status(env.ctx, &s)) return e;
    std::vector<std::string> found;
    bool exact = false;
    std::string lw = Lower(want);
    for (const auto& sv : s.Servers) {
      // An exact name ends the search and beats the partial matches already collected. With
      // servers NL 1 and NL 10, typing NL 1 picks the first although both contain it; typing only
      // NL is reported as ambiguous.
      if (sv.Name == want) {
        exact = true;
        break;
      }
      if (Lower(sv.Name).find(lw) != std::string::npos) found.push_back(sv.Name);
    }
    if (exact) {
      name = want;
    } else if (found.empty()) {
      return base::Errorf("нет сервера %q (список: stavel servers)", want);
    } else if (found.size() > 1) {
      return base::Errorf("подходит несколько: %s", Join(found, ", "));
    } else {
      name = found[0];
    }
  }
  ipc::Settings set;
  set.Selected = name;
  if (auto e = env.c->Update(env.ctx, set)) return e;
  if (name.empty())
    *env.out << "Сервер выбирается автоматически.\n";
  else
    *env.out << "Сервер: " << name << '\n';
  return {};
}

base::Error Auto(Env& env, const std::vector<std::string>& rest) {
  // A missing word becomes empty and ends in the usage error below, before anything is sent.
  std::string w = rest.empty() ? "" : rest[0];
  bool on;
  if (w == "on" || w == "yes")
    on = true;
  else if (w == "off" || w == "no")
    on = false;
  else
    return base::Error::New("stavel auto on|off");
  ipc::Settings set;
  set.AutoConnect = on;
  if (auto e = env.c->Update(env.ctx, set)) return e;
  *env.out << (on ? "Подключение при старте системы включено.\n"
                  : "Подключение при старте выключено.\n");
  return {};
}

// Works in three ways: --no-wait prints the link and returns, paste hands over an address from the
// browser, and the plain form starts a sign-in and stays until it is finished or has failed.
base::Error Login(Env& env, const std::vector<std::string>& rest) {
  if (!rest.empty() && rest[0] == "--no-wait") {
    auto url = env.c->Login(env.ctx);
    if (!url) return url.error();
    *env.out << *url << '\n';
    return {};
  }
  if (rest.size() >= 2 && rest[0] == "paste") {
    if (auto e = env.c->PasteLogin(env.ctx, rest[1])) return e;
    *env.out << "Адрес принят, вход завершается.\n";
    return {};
  }

  ipc::Status s;
  if (auto e = env.c->Status(env.ctx, &s)) return e;
  if (s.SignedIn) {
    *env.out << base::Sprintf(
        "Вход уже выполнен: %s. Сменить аккаунт: stavel logout, затем stavel login\n", s.Email);
    return {};
  }
  auto url = env.c->Login(env.ctx);
  if (!url) return url.error();
  *env.out << "Откройте в браузере и войдите:\n\n  " << *url << "\n\n";
  // The function returns an error, so the message is printed when opening worked. A failure is
  // ignored because the link is already on the screen.
  if (!env.open(*url)) *env.out << "(браузер открыт)\n";
  *env.out << "Если браузер на другом компьютере: после входа скопируйте адрес из его строки\n"
              "(начинается с http://127.0.0.1:…) и вставьте сюда, затем Enter.\n"
           << std::flush;
  // The client and context are copied into the task, but the input stream and Env are plain
  // pointers. The task may still be reading when this command returns; the destructor of Env stops
  // the read and waits, which keeps the pointers valid.
  env.spawn([c = env.c, ctx = env.ctx, in = env.in, e = &env] { PasteTask(c, ctx, in, e); });

  // The first wait uses the version read before the sign-in was started, so it does not skip past
  // changes made since. Later rounds use the version of the status just seen.
  uint64_t after = s.Version;
  for (;;) {
    ipc::Status w;
    if (auto e = env.c->Wait(env.ctx, after, &w)) {
      // On cancellation the pending sign-in is withdrawn too. That call needs a context freed from
      // the cancellation, or it would be cancelled as well. Other errors leave the sign-in
      // pending.
      if (env.ctx.Err()) (void)env.c->CancelLogin(base::WithoutCancel(env.ctx));
      return e;
    }
    // Finished means signed in and no link left. If a link is still there, or the account is
    // signed in while the link remains, the wait goes on; if both are missing, the sign-in ended
    // without an account.
    if (w.SignedIn && w.Login.empty()) {
      s = std::move(w);
      break;
    }
    if (!w.Login.empty() || w.SignedIn) {
      after = w.Version;
      continue;
    }
    return base::Error::New("вход не завершён");
  }
  (void)env.sleep(env.ctx, 300ms);
  *env.out << "\nВход выполнен: " << s.Email << "\n\n";
  // Asks the service again, so the table shows the state after the short pause rather than the one
  // held in s.
  return Status(env);
}

base::Error Logout(Env& env, const std::vector<std::string>& rest) {
  // The flag counts only as the first word after the command.
  bool forget = !rest.empty() && rest[0] == "--forget";
  if (auto e = env.c->Logout(env.ctx, forget)) return e;
  *env.out << "Вы вышли из аккаунта.\n";
  return {};
}

base::Error Refresh(Env& env) {
  if (auto e = env.c->Refresh(env.ctx)) return e;
  return Status(env);
}

// Checks for an update, prints what was found and, unless told only to check, starts the
// installation and follows it. The service restarts on the way, so there are two phases: watching
// progress until the service goes away or reports the new version, then waiting for it to answer
// with that version.
base::Error Update(Env& env, const std::vector<std::string>& rest) {
  bool only_check = !rest.empty() && rest[0] == "check";
  if (auto e = env.c->CheckUpdate(env.ctx)) return e;
  ipc::Status s;
  if (auto e = env.c->Status(env.ctx, &s)) return e;
  if (!s.Update || s.Update->Version.empty()) {
    *env.out << base::Sprintf("Установлена последняя версия (%s).\n", s.DaemonVersion);
    return {};
  }
  // Copied because later polls read into other status objects, while the target version must stay
  // the one announced here.
  const ipc::Update u = *s.Update;
  *env.out << base::Sprintf("Доступна версия %s (установлена %s).\n", u.Version, s.DaemonVersion);
  if (auto log = base::TrimUnicodeSpace(u.Changelog); !log.empty()) *env.out << log << '\n';
  if (only_check) return {};
  // Not an error: the user gets the download page and the exit code stays 0.
  if (!u.Installable) {
    *env.out << "Скачайте её на " << u.PageURL << '\n';
    return {};
  }
  if (auto e = env.c->InstallUpdate(env.ctx)) return e;
  *env.out << std::flush;

  std::string last;
  for (;;) {
    if (auto e = env.sleep(env.ctx, 500ms)) return e;
    ipc::Status p;
    if (auto e = env.c->Status(env.ctx, &p)) {
      // A failed request means cancellation if the context has ended; otherwise it is taken as the
      // service restarting, and the second phase begins.
      if (auto c = env.ctx.Err()) return e;
      *env.out << "Устанавливается, служба перезапускается…\n" << std::flush;
      break;
    }
    // The new version is already answering. The loop below confirms it and prints the final line.
    if (NoV(p.DaemonVersion) == u.Version) break;
    std::string line;
    if (p.Update) {
      if (p.Update->State == "failed") return base::Error::New(p.Update->Error);
      if (p.Update->State == "installing")
        line = "Устанавливается…";
      else if (p.Update->State == "downloading")
        line = base::Sprintf("Скачивается: %.0f%%", static_cast<double>(p.Update->Progress) * 100);
    }
    // Polling runs twice a second, so a line is printed only when its text changes: 0.451 and
    // 0.453 both give 45% and appear once.
    if (!line.empty() && line != last) {
      *env.out << line << '\n' << std::flush;
      last = line;
    }
  }
  // Sixty tries with a second's pause before each. A failed request is expected while the service
  // is down, so only cancellation ends the loop early.
  for (int i = 0; i < 60; ++i) {
    if (auto e = env.sleep(env.ctx, 1000ms)) return e;
    ipc::Status p;
    if (env.c->Status(env.ctx, &p)) {
      if (auto e = env.ctx.Err()) return e;
      continue;
    }
    if (NoV(p.DaemonVersion) == u.Version) {
      *env.out << base::Sprintf("Готово: Orvane Stavel %s.\n", u.Version);
      return {};
    }
  }
  // Also reached when the service does answer but still reports another version.
  return base::Error::New("служба не вернулась за минуту: journalctl -u orvane-stavel");
}

namespace {

void PrintRoutes(Env& env, const ipc::Status& s) {
  const ipc::Routing& r = s.Routing;
  if (r.Rules.empty()) *env.out << "Своих правил нет.\n";
  // Numbers start at 1 and are the ones that route rm takes.
  for (size_t i = 0; i < r.Rules.size(); ++i) {
    const ipc::Rule& rule = r.Rules[i];
    *env.out << base::Sprintf("%d. %s %s: %s\n", i + 1, ipc::KindLabel(rule.Kind),
                              ipc::ActionLabel(rule.Action), Join(rule.Values, ", "));
  }
  *env.out << base::Sprintf("Российские сайты напрямую: %s\n", r.RU ? "да" : "нет");
  *env.out << base::Sprintf("Остальной трафик: %s\n", ipc::ActionLabel(r.Otherwise()));
  if (s.Geosite) {
    *env.out << base::Sprintf("Категории: %d, список от %s\n", s.Geosite->Categories,
                              Date(s.Geosite->Updated));
  }
}

}  // namespace

// Reads the current routing, edits a copy and sends the whole copy back, so the parts a subcommand
// does not touch must stay in it. Wrong arguments return before anything is sent.
base::Error Route(Env& env, const std::vector<std::string>& rest) {
  ipc::Status s;
  if (auto e = env.c->Status(env.ctx, &s)) return e;
  ipc::Routing r = s.Routing;
  std::string sub = rest.empty() ? "list" : rest[0];
  // With no words the range is end to end, because begin() + 1 is not allowed on an empty vector.
  std::vector<std::string> args(rest.empty() ? rest.end() : rest.begin() + 1, rest.end());

  if (sub == "list" || sub == "ls") {
    PrintRoutes(env, s);
    return {};
  }
  if (sub == "ru") {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
      return base::Error::New("stavel route ru on|off");
    }
    r.RU = args[0] == "on";
  } else if (sub == "add") {
    if (args.size() < 3) {
      return base::Error::New(
          "stavel route add <domain|ip|process|category> <vpn|direct|block> <значение>…");
    }
    ipc::Rule rule;
    // Kind and values go out as typed and are not checked here; an error from the Update call is
    // passed on to the user.
    rule.Kind = args[0];
    rule.Action = Vpn(args[1]);
    rule.Values.assign(args.begin() + 2, args.end());
    r.Rules.push_back(std::move(rule));
  } else if (sub == "rm" || sub == "del") {
    if (args.size() != 1) return base::Error::New("stavel route rm <номер>");
    int64_t n = 0;
    // The bounds must hold before the erase below: with four rules, 1 to 4 are accepted, and 2
    // removes the element at index 1.
    if (!Atoi(args[0], &n) || n < 1 || n > static_cast<int64_t>(r.Rules.size())) {
      return base::Errorf("нет правила %s (список: stavel route)", args[0]);
    }
    r.Rules.erase(r.Rules.begin() + (n - 1));
  } else if (sub == "default") {
    if (args.size() != 1) return base::Error::New("stavel route default vpn|direct|block");
    r.Default = Vpn(args[0]);
  } else {
    return base::Errorf("stavel route: неизвестная команда %q", sub);
  }
  ipc::Settings set;
  set.Routing = std::move(r);
  if (auto e = env.c->Update(env.ctx, set)) return e;
  // Calls itself once with no words, which takes the list branch and prints the rules as the
  // service now reports them.
  return Route(env, {});
}

base::Error Version(Env& env) {
  *env.out << "stavel " << kVersion << '\n';
  ipc::Status s;
  // The service may be down; this program's own version is printed all the same, and the command
  // succeeds.
  if (!env.c->Status(env.ctx, &s)) {
    *env.out << "staveld " << s.DaemonVersion << ", " << ipc::kCoreName << ' ' << s.CoreVersion
             << '\n';
  }
  return {};
}

// ---- dispatch ----------------------------------------------------------------

int Run(Env& env, const std::vector<std::string>& args) {
  using Args = const std::vector<std::string>&;
  using Command = base::Error (*)(Env&, Args);
  // The lambdas give commands without arguments the common signature. They capture nothing, so
  // they convert to plain function pointers.
  static const std::map<std::string, Command, std::less<>> commands = {
      {"status", [](Env& e, Args) { return Status(e); }},
      {"tui",
       [](Env& e, Args) {
         // The full-screen mode is a function set from outside; when it is empty the command
         // returns an error instead of calling it.
         return e.tui ? e.tui(e.c) : base::Error::New("полноэкранный режим недоступен");
       }},
      {"up", [](Env& e, Args) { return Up(e); }},
      {"down", [](Env& e, Args) { return Down(e); }},
      {"use", Use},
      {"auto", Auto},
      {"login", Login},
      {"logout", Logout},
      {"servers", [](Env& e, Args) { return Servers(e); }},
      {"refresh", [](Env& e, Args) { return Refresh(e); }},
      {"update", Update},
      {"route", Route},
      {"version", [](Env& e, Args) { return Version(e); }},
      {"help",
       [](Env& e, Args) {
         *e.out << kUsage;
         return base::Error();
       }},
  };
  // Looked up once and not followed further, so each target has to be a name in the table above.
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"ui", "tui"},       {"connect", "up"},        {"disconnect", "down"}, {"upgrade", "update"},
      {"routes", "route"}, {"--version", "version"}, {"-h", "help"},         {"--help", "help"},
  };

  // Names, plans, changelogs and error texts come from the backend and the
  // service: whatever control codes they hold must not reach the terminal.
  if (env.out != env.outStream_.get()) {
    // Skipped when the stream is already the wrapper from an earlier Run on this Env; otherwise
    // the wrapper would be wrapped again. The original stream's buffer is still used underneath
    // and must outlive the output.
    env.outBuf_ = std::make_unique<printableBuf>(env.out->rdbuf());
    env.outStream_ = std::make_unique<std::ostream>(env.outBuf_.get());
    env.out = env.outStream_.get();
  }
  if (env.err != env.errStream_.get()) {
    env.errBuf_ = std::make_unique<printableBuf>(env.err->rdbuf());
    env.errStream_ = std::make_unique<std::ostream>(env.errBuf_.get());
    env.err = env.errStream_.get();
  }

  // Running without arguments is the same as asking for status.
  std::string word = args.empty() ? "status" : args[0];
  if (auto a = aliases.find(word); a != aliases.end()) word = a->second;
  auto cmd = commands.find(word);
  if (cmd == commands.end()) {
    std::lock_guard l(env.errmu_);
    *env.err << kUsage << std::flush;
    // Exit code 2 means an unknown command, 1 a command that failed, and 0 success.
    return 2;
  }
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  base::Error err = cmd->second(env, rest);
  // Flushed before the error line so that the output comes first. It is also needed for text
  // without a final line feed, since the filtering buffer drops what it still holds when
  // destroyed.
  env.out->flush();
  if (err) {
    env.ErrLine("stavel: " + ipc::UserText(err));
    return 1;
  }
  return 0;
}

}  // namespace stavel::cli

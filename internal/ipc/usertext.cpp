// The clients' Russian words for what went wrong. Library texts (a socket's,
// the system's, a decoder's) stay only as the technical detail after them.
#include <system_error>

#include "internal/base/context.h"
#include "internal/ipc/client.h"

namespace stavel::ipc {

extern const base::Error errBadAnswer;

namespace {

std::string systemWords(const std::error_code& ec) {
  const std::error_condition c = ec.default_error_condition();
  using std::errc;
  if (c == errc::no_such_file_or_directory) return "файл не найден";
  if (c == errc::permission_denied || c == errc::operation_not_permitted) return "нет доступа";
  if (c == errc::read_only_file_system) return "диск только для чтения";
  if (c == errc::no_space_on_device) return "нет места на диске";
  if (c == errc::file_exists) return "файл уже есть";
  if (c == errc::not_a_directory || c == errc::is_a_directory) return "неверный путь";
  if (c == errc::too_many_files_open || c == errc::too_many_files_open_in_system)
    return "слишком много открытых файлов";
  if (c == errc::connection_refused) return "соединение отклонено";
  if (c == errc::connection_reset || c == errc::broken_pipe || c == errc::connection_aborted)
    return "соединение разорвано";
  if (c == errc::timed_out) return "время ожидания истекло";
  if (c == errc::resource_unavailable_try_again || c == errc::device_or_resource_busy)
    return "ресурс занят";
  return "системная ошибка " + std::to_string(ec.value());
}

}  // namespace

std::string UserText(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrTimeout))
    return "время ожидания истекло";
  if (base::Is(err, base::ErrCanceled)) return "операция отменена";
  if (base::Is(err, ErrNotRunning)) {
    // "служба … не запущена (technical)": the pipe's words go in front of
    // the technical text inside the parentheses.
    const Fault* f = base::As<Fault>(err);
    const std::vector<base::Error>& causes = err.Causes();
    if (!f || causes.size() < 2) return err.Text();
    return ErrNotRunning.Text() + " (" + f->what + ": " + causes[1].Text() + ")";
  }
  if (const Problem* p = base::As<Problem>(err)) {
    // These codes carry the service's underlying English text.
    if (p->Code == "error") return "ошибка в службе (" + err.Text() + ")";
    if (p->Code == "invalid_json") return "служба не приняла запрос (" + err.Text() + ")";
    if (p->Code.starts_with("http_") && p->Message.starts_with("staveld: HTTP "))
      return "служба ответила ошибкой HTTP " + p->Code.substr(5);
    return err.Text();
  }
  if (base::Is(err, errBadAnswer)) return "непонятный ответ службы (" + err.Text() + ")";
  if (const std::error_code* ec = base::As<std::error_code>(err))
    return systemWords(*ec) + " (" + err.Text() + ")";
  if (const Fault* f = base::As<Fault>(err)) return f->what + " (" + err.Text() + ")";
  return err.Text();
}

}  // namespace stavel::ipc

/*
 * Builds the typed errors of connecting and reduces an error chain to one code and a message for
 * the user. The constructors attach records that describe finds again with As and Is, so context
 * wrapped around an error does not change its class. describe tests from specific to general and
 * the first match wins, which makes the order of its checks part of its result. problemStatusOf
 * separately turns a code into an HTTP status.
 */
#include "internal/daemon/errors.h"

#include "internal/api/api.h"
#include "internal/auth/auth.h"
#include "internal/base/context.h"
#include "internal/base/http.h"
#include "internal/base/strings.h"
#include "internal/corecfg/corecfg.h"

namespace stavel::daemon {

const base::Error errNoServers = base::Error::Sentinel("no servers");
const base::Error errDeviceOverLimit = base::Error::Sentinel("device over the limit");
const base::Error errNoUpdates = problems::noUpdates.with("Эта сборка не обновляется из каталога");

base::Error ProblemKind::with(std::string message) const {
  return ipc::ProblemError(std::string(code), std::move(message));
}

int problemStatusOf(std::string_view code) {
  // A kind left out of problems::all would get 409 here whatever its own status says.
  for (const ProblemKind& k : problems::all)
    if (k.code == code) return k.status;
  return problems::kOtherStatus;
}

base::Error newAccessError(std::string reason) {
  // Built before reason is moved into the record below.
  std::string text = "no access: " + reason;
  return base::Error::WithPayload(std::move(text), accessError{std::move(reason)});
}

base::Error newNetError(base::Error err) {
  // The first cause carries the record, the second keeps the wrapped error's
  // identity and records reachable through the chain.
  auto text = err ? err.Text() : std::string();
  return base::MakeError(text, {base::Error::WithPayload(text, netError{err}), err});
}

bool isOffline(const base::Error& e) {
  if (!e) return false;
  if (base::As<base::http::RequestError>(e)) return true;
  return base::Is(e, base::ErrDeadlineExceeded);
}

namespace {

// The first backend error record in the chain, walking causes in order.
const api::Error* firstBackendError(const base::Error& e) { return base::As<api::Error>(e); }

std::pair<std::string, std::string> said(const ProblemKind& k, std::string message) {
  return {std::string(k.code), std::move(message)};
}

}  // namespace

std::pair<std::string, std::string> describe(const base::Error& e) {
  // A ready-made problem such as errNoUpdates wins over the other checks and keeps its own code
  // and message.
  if (const auto* p = base::As<ipc::Problem>(e)) return {p->Code, p->Message};
  if (base::Is(e, auth::ErrSignedOut)) return said(problems::signedOut, "Войдите в аккаунт Orvane");
  if (const auto* a = base::As<accessError>(e)) {
    if (a->reason == "blocked")
      return said(problems::blocked, "Доступ к Stavel заблокирован. Напишите в поддержку");
    if (a->reason == "traffic_limit")
      return said(problems::trafficLimit, "Трафик за месяц закончился");
    // Takes any other reason, the empty one included.
    return said(problems::noAccess, "Нет подписки на Stavel. Оформите её в личном кабинете");
  }
  const api::Error* be = firstBackendError(e);
  // The limit can come as the backend's code or as the local sentinel; both give the same answer.
  if ((be && be->Code == "device_limit") || base::Is(e, errDeviceOverLimit))
    return said(problems::deviceLimit,
                "Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете");
  if (base::Is(e, errNoServers))
    return said(problems::noServers, "Для этого устройства пока нет серверов. Попробуйте позже");
  if (const auto* t = base::As<corecfg::TooManyServers>(e))
    return said(problems::tooManyServers,
                base::Sprintf("Сервис прислал слишком длинный список серверов (%d, можно не больше "
                              "%d). Напишите в поддержку",
                              t->count, corecfg::kMaxServers));
  // Must precede isOffline: a netError around an exceeded deadline matches both, and is reported
  // as "network" (500), not "offline" (502).
  if (const auto* n = base::As<netError>(e))
    return said(problems::network,
                "Не удалось настроить сеть: " + (n->err ? n->err.Text() : std::string()));
  if (isOffline(e)) return said(problems::offline, "Нет связи с Orvane. Проверьте интернет");
  // An unrecognised error shows its own text; a null one gives an empty message.
  return said(problems::error, e ? e.Text() : std::string());
}

}  // namespace stavel::daemon

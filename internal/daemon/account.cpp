// Sign-in, sign-out and the update requests.
#include "internal/daemon/daemon.h"

namespace stavel::daemon {

base::Result<std::string> Daemon::BeginLogin(const base::Context& ctx) {
  {
    base::MutexLock l(mu);
    if (login) login->Cancel();
  }
  auto started = idc->Begin();
  if (!started) return base::Unexpected(started.error());
  std::shared_ptr<auth::Login> l = *started;
  {
    base::MutexLock g(mu);
    login = l;
    bump();
  }
  spawn([this, ctx = base::WithoutCancel(ctx), l] { awaitLogin(ctx, l); });
  return l->URL;
}

void Daemon::awaitLogin(const base::Context& ctx, std::shared_ptr<auth::Login> l) {
  base::Result<auth::Tokens> t;
  {
    auto [limited, cancel] = base::WithTimeout(ctx, o.LoginLimit);
    t = l->Wait(limited);
    cancel();
  }
  // The session is stored before the pending sign-in is forgotten: a client
  // that long-polls until the sign-in ends reads a status with neither as a
  // failed sign-in.
  if (t) src->Set(*t);
  bool autoConnect;
  {
    base::MutexLock g(mu);
    if (login == l) {
      login.reset();
      bump();
    }
    autoConnect = p.AutoConnect;
  }
  if (!t) {
    log->Info("sign-in ended", {{"err", t.error()}});
    return;
  }
  log->Info("signed in", {{"email", t->Email}});
  // Both end with the service's stop, though ctx does not.
  if (autoConnect)
    (void)Connect(ctx);  // recorded: its problem shows in the status
  else
    (void)Refresh(ctx);  // recorded: its problem shows in the status
}

base::Error Daemon::PasteLogin(const base::Context& ctx, std::string_view address) {
  std::shared_ptr<auth::Login> l;
  {
    base::MutexLock g(mu);
    l = login;
  }
  if (!l) return problems::noLogin.with("Вход не начат: сначала stavel login");
  if (auto e = l->Paste(ctx, address)) return problems::badRedirect.with(e.Text());
  return {};
}

void Daemon::CancelLogin() {
  base::MutexLock l(mu);
  if (login) login->Cancel();
}

base::Error Daemon::Logout(const base::Context& parent, bool forget) {
  Scoped c = bound(parent);
  const base::Context& ctx = c.ctx;
  if (auto e = Disconnect()) log->Warn("sign-out: disconnect", {{"err", e}});
  base::MutexLock opl(op);
  std::string id;
  {
    base::MutexLock l(mu);
    id = p.DeviceID;
  }
  if (forget && !id.empty() && src->Session()) {
    auto e = call([&] { return backend.DeleteDevice(ctx, id); });
    if (e && !api::IsCode(e, "not_found")) return fail(e);
  }
  // The file forgets the session before anything else does, so that a
  // sign-out is never undone by the next start: one the disk cannot take is
  // answered as the failure it is and changes nothing (the session is still
  // valid, its refresh token not yet revoked).
  if (auto e = commit([forget](persisted& r) {
        r.Session.clear();
        r.Servers.clear();
        if (forget) r.DeviceID.clear();
      })) {
    log->Error("sign-out: save state", {{"err", e}});
    return e;
  }
  // Read after the last backend call: a token renewed during it rotated the
  // refresh token, and only the new one still works at the identity server.
  if (auto e = idc->Revoke(ctx, src->Session())) log->Warn("revoke", {{"err", e}});
  src->Set(std::nullopt);

  base::MutexLock l(mu);
  me.reset();
  device.reset();
  servers = std::make_shared<const std::vector<corecfg::Server>>();
  err.clear();
  errCode.clear();
  bump();
  return {};
}

base::Error Daemon::CheckUpdate(const base::Context& ctx) {
  if (!upd) return errNoUpdates;
  return upd->Check(ctx);
}

base::Error Daemon::InstallUpdate() {
  if (!upd) return errNoUpdates;
  ipc::Update st = upd->Status();
  return problems::updateManual.with("Это обновление ставится вручную: " + st.PageURL);
}

}  // namespace stavel::daemon

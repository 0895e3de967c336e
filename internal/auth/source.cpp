#include <chrono>

#include "internal/auth/auth.h"

namespace stavel::auth {

namespace {
// A token is handed out only with more than this left before its expiry.
constexpr std::chrono::seconds kMargin{60};
}  // namespace

Source::Source(auth::Client client, SaveFunc save, std::optional<Tokens> tokens)
    : Client(std::move(client)), Save(std::move(save)), t(std::move(tokens)) {}

std::shared_ptr<Source> NewSource(Client client, Source::SaveFunc save, std::optional<Tokens> t) {
  return std::make_shared<Source>(std::move(client), std::move(save), std::move(t));
}

std::optional<Tokens> Source::Session() const {
  base::MutexLock l(mu);
  return t;
}

void Source::Set(std::optional<Tokens> tokens) {
  {
    base::MutexLock l(mu);
    t = tokens;
  }
  if (Save) Save(tokens);
}

base::Result<std::string> Source::Token(const base::Context& ctx) {
  base::UniqueLock l(mu);
  if (!t) return base::Unexpected(ErrSignedOut);
  if (!t->Expiry.IsZero() && t->Expiry.Sub(base::Time::Now()) > kMargin) return t->AccessToken;

  // Held across the refresh so that concurrent callers wait for its result
  // instead of spending the refresh token twice.
  base::Result<Tokens> n = Client.Refresh(ctx, t);
  if (!n) {
    if (base::Is(n.error(), ErrSignedOut)) {
      t.reset();
      l.Unlock();
      if (Save) Save(std::nullopt);
    }
    return base::Unexpected(n.error());
  }
  t = *n;
  l.Unlock();
  if (Save) Save(*n);
  return n->AccessToken;
}

void Source::Invalidate() {
  base::MutexLock l(mu);
  if (t) t->Expiry = base::Time();
}

}  // namespace stavel::auth

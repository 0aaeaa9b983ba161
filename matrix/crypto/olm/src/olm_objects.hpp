#pragma once

#include <olm/olm.h>

#include "handle.hpp"
#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/session.hpp"

// Accounts and sessions reach into each other's libolm objects (sessions start from an account, an account
// forgets the one-time key a session used), so both see both.
namespace zirk::matrix::crypto {

struct Account::Impl {
  detail::Handle<OlmAccount> account{olm_account_size(), olm_account, olm_clear_account};
};

struct Session::Impl {
  detail::Handle<OlmSession> session{olm_session_size(), olm_session, olm_clear_session};
};

}  // namespace zirk::matrix::crypto

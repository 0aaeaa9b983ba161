/*
 * These functions carry out what a user does to a running verification, and
 * run_verification_action picks one of them for a dialog's action. They don't write the view: each
 * calls the encryption object and returns its outcome, and the flow's driver shows what follows
 * from it. The SAS slot, shared with that driver under its mutex, says whether a comparison
 * exists. Confirming needs a filled slot, while mismatch and cancel use it to choose the cancel
 * code and the request to cancel.
 */
#include <string>
#include <utility>

#include "base/try.hpp"
#include "core/verification/verification.hpp"

namespace zirk::core::verification {
namespace {

namespace crypto = matrix::crypto;

boost::asio::awaitable<Status> cancel_request(const VerificationRequest& request, std::string_view code) {
  co_return co_await request.encryption().cancel_verification(request.other_user_id(), request.flow_id(),
                                                              std::string(code));
}

// Cancels the comparison in the slot with `code` while holding the slot, so that no new comparison slips in between;
// without one, `otherwise` decides about the request after the slot is let go.
template <class Otherwise>
boost::asio::awaitable<Status> cancel_comparison_or(VerificationFlow& flow, std::string_view code,
                                                    Otherwise otherwise) {
  {
    // The guard lives until the send has finished, so a driver or action that wants to fill the
    // slot waits for the whole cancellation.
    auto guard = co_await flow.sas->mutex.lock();
    if (flow.sas->sas) co_return co_await cancel_request(flow.sas->sas->request, code);
  }
  co_return co_await otherwise();
}

}  // namespace

boost::asio::awaitable<Status> accept_verification(VerificationFlow flow) {
  co_return co_await flow.request.encryption().accept_verification(flow.request.other_user_id(),
                                                                   flow.request.flow_id());
}

boost::asio::awaitable<Status> start_sas_verification(VerificationFlow flow) {
  // Errors from the call leave through the macro; a plain false is a refusal and gets its own
  // message. Either way the slot stays untouched, so it is filled only for a comparison that did
  // start.
  ZIRK_CO_TRY(const bool started,
              co_await flow.request.encryption().start_sas(flow.request.other_user_id(), flow.request.flow_id()));
  if (!started) co_return Error("the other device doesn't support emoji verification");
  auto guard = co_await flow.sas->mutex.lock();
  flow.sas->sas = Sas{flow.request};
  co_return Status{};
}

boost::asio::awaitable<Status> confirm_sas(VerificationFlow flow) {
  std::optional<Sas> sas;
  {
    auto guard = co_await flow.sas->mutex.lock();
    // Copying the comparison out lets the confirmation run without the lock, unlike the cancel
    // path, which sends while holding it.
    sas = flow.sas->sas;
  }
  if (!sas) co_return Error("no emoji verification in progress");
  co_return co_await sas->request.encryption().confirm_sas(sas->request.other_user_id(), sas->request.flow_id());
}

boost::asio::awaitable<Status> report_sas_mismatch(VerificationFlow flow) {
  co_return co_await cancel_comparison_or(flow, crypto::cancel_mismatched_sas,
                                          [&] { return cancel_request(flow.request, crypto::cancel_user); });
}

boost::asio::awaitable<Status> cancel_verification(VerificationFlow flow) {
  // This lambda is a coroutine that reads `flow` through its captures. That works because
  // cancel_comparison_or keeps the closure by value in its own frame and `flow` lives in this one
  // until the await ends.
  co_return co_await cancel_comparison_or(flow, crypto::cancel_user, [&]() -> boost::asio::awaitable<Status> {
    // A finished request needs no message, so cancelling it again succeeds. A request that can't
    // be found counts as neither done nor cancelled and is still sent a cancel.
    if (flow.request.is_done() || flow.request.is_cancelled()) co_return Status{};
    co_return co_await cancel_request(flow.request, crypto::cancel_user);
  });
}

boost::asio::awaitable<Status> run_verification_action(VerificationFlow flow, VerificationAction action) {
  switch (action) {
    case VerificationAction::accept:
      co_return co_await accept_verification(std::move(flow));
    case VerificationAction::start_sas:
      co_return co_await start_sas_verification(std::move(flow));
    case VerificationAction::confirm:
      co_return co_await confirm_sas(std::move(flow));
    case VerificationAction::mismatch:
      co_return co_await report_sas_mismatch(std::move(flow));
    case VerificationAction::cancel:
      co_return co_await cancel_verification(std::move(flow));
  }
  co_return Error("unknown verification action");
}

}  // namespace zirk::core::verification

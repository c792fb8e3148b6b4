/*
 * Keeps each thread's innermost cancel scope in a thread-local slot. A CancelScope and a
 * CarriedCancelScope each install their scope when built and put back the one they found when
 * destroyed, so both must end on their thread in the reverse order of their start. check_cancel
 * and cancel_requested read that slot.
 */
#include "util/cancel.h"

#include <utility>

namespace kelvarion::util {

namespace {

thread_local CancelScope* t_scope = nullptr;

}  // namespace

CancelScope::CancelScope(std::function<bool()> poll, std::chrono::steady_clock::duration interval)
    : poll_(std::move(poll)),
      interval_(interval),
      next_poll_(std::chrono::steady_clock::now() + interval),
      owner_(std::this_thread::get_id()),
      previous_(t_scope) {
  t_scope = this;
}

CancelScope::~CancelScope() { t_scope = previous_; }

bool CancelScope::stop_now() {
  // Once a stop has been asked, every thread sees it here, and the poll never runs again.
  if (requested()) return true;
  if (std::this_thread::get_id() != owner_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) return false;
  next_poll_ = now + interval_;
  if (!poll_()) return false;
  requested_.store(true, std::memory_order_release);
  return true;
}

void check_cancel() {
  if (cancel_requested()) throw Cancelled{};
}

bool cancel_requested() {
  CancelScope* scope = t_scope;
  return scope != nullptr && scope->stop_now();
}

CancelScope* current_cancel_scope() noexcept { return t_scope; }

CarriedCancelScope::CarriedCancelScope(CancelScope* scope) noexcept : saved_(t_scope) { t_scope = scope; }

CarriedCancelScope::~CarriedCancelScope() { t_scope = saved_; }

}  // namespace kelvarion::util

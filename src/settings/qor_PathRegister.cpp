/*
 * Keeps a mutex-guarded map of held paths under rising ids and hands out move-only holds that
 * erase their own entry. The holds reach the shared state through a weak pointer.
 */
#include "settings/qor_PathRegister.hpp"

#include <utility>

namespace qor {

PathRegister::Hold::Hold(Hold&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

PathRegister::Hold& PathRegister::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The old registration must go first; overwriting the id would leave its entry with no hold to
    // erase it.
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PathRegister::Hold::~Hold() { release(); }

void PathRegister::Hold::release() {
  // Ids start at 1, so 0 marks an empty, moved-from or already released hold.
  if (id_ == 0) return;
  if (const std::shared_ptr<State> state = state_.lock()) {
    std::lock_guard guard(state->mutex);
    state->entries.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

PathRegister::PathRegister() : state_(std::make_shared<Hold::State>()) {}

PathRegister::Hold PathRegister::hold(HeldPath held) {
  std::lock_guard guard(state_->mutex);
  const std::uint64_t id = state_->next_id++;
  state_->entries.emplace(id, std::move(held));
  return Hold(state_, id);
}

std::vector<HeldPath> PathRegister::held() const {
  std::lock_guard guard(state_->mutex);
  std::vector<HeldPath> out;
  out.reserve(state_->entries.size());
  for (const auto& [id, held] : state_->entries) out.push_back(held);
  return out;
}

}  // namespace qor

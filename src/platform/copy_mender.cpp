#include "platform/copy_mender.h"

#include <algorithm>

#include "platform/shared_block.h"

namespace qx {
namespace {

constexpr DWORD kStopTimeoutMs = 5000;
constexpr DWORD kDismissPollMs = 1;

}  // namespace

CopyMender::CopyMender() {
  (void)wake_.Create();
  current_ = this;
}

CopyMender::~CopyMender() {
  Stop();
  CopyMender* self = this;
  current_.compare_exchange_strong(self, nullptr);
}

bool CopyMender::Start() {
  if (wake_.Create() != PlatformResult::kOk) return false;
  return thread_.Start([this] { Run(); }, [this] { wake_.Set(); });
}

// A thread that had to be ended by force may have left its mark on the block that it was mending.
void CopyMender::Stop() {
  thread_.Stop(kStopTimeoutMs);
  const CriticalSectionGuard guard(lock_);
  mending_ = nullptr;
}

void CopyMender::Enlist(SharedBlock& block) {
  if (CopyMender* mender = current_) mender->Add(block);
}

void CopyMender::Dismiss(const SharedBlock& block) {
  if (CopyMender* mender = current_) mender->Remove(block);
}

void CopyMender::Add(SharedBlock& block) {
  {
    const CriticalSectionGuard guard(lock_);
    if (std::ranges::find(blocks_, &block) == blocks_.end()) blocks_.push_back(&block);
  }
  wake_.Set();
}

// The thread may be in the middle of this very block, which it lets go of within a moment.
void CopyMender::Remove(const SharedBlock& block) {
  for (;;) {
    {
      const CriticalSectionGuard guard(lock_);
      std::erase(blocks_, &block);
      if (mending_ != &block) return;
    }
    Sleep(kDismissPollMs);
  }
}

// A block rests a while after its push failed: whatever made it fail may take a moment to pass.
void CopyMender::Run() {
  const HANDLE stop = thread_.StopEvent();
  for (;;) {
    const bool idle = [this] {
      const CriticalSectionGuard guard(lock_);
      return blocks_.empty();
    }();
    if (idle) (void)wake_.Wait({.give_up = stop});
    if (WaitFor(stop, {.timeout_ms = kRetryPauseMs}) == PlatformResult::kOk) return;
    MendAll();
  }
}

void CopyMender::MendAll() {
  for (size_t next = 0;; ++next) {
    SharedBlock* block = nullptr;
    {
      const CriticalSectionGuard guard(lock_);
      if (next >= blocks_.size()) return;
      block = blocks_[next];
      mending_ = block;
    }
    const bool mended = block->Mend(thread_.StopEvent());
    const CriticalSectionGuard guard(lock_);
    mending_ = nullptr;
    // Dismissed meanwhile, the block is gone from the list, and the next one has moved up.
    const auto at = std::ranges::find(blocks_, block);
    if (at == blocks_.end()) {
      --next;
    } else if (mended) {
      blocks_.erase(at);
      --next;
    }
  }
}

}  // namespace qx

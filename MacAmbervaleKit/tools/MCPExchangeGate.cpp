#include "MacAmbervaleKit/tools/MCPExchangeGate.hpp"

namespace velto {

MCPExchangeGate::Hold::~Hold() {
    if (gate_) gate_->release();
}

MCPExchangeGate::Hold MCPExchangeGate::acquire() {
    std::unique_lock guard(lock_);
    freed_.wait(guard, [this] { return !held_; });
    held_ = true;
    return Hold(*this);
}

MCPExchangeGate::Hold MCPExchangeGate::tryAcquire() {
    std::lock_guard guard(lock_);
    if (held_) return Hold();
    held_ = true;
    return Hold(*this);
}

void MCPExchangeGate::release() {
    {
        std::lock_guard guard(lock_);
        held_ = false;
    }
    freed_.notify_one();
}

}  // namespace velto

#include "qvtavrelRemote/client/UnfinishedOpens.h"

#include "foundation/qverr/Exception.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"

namespace qvtavrelremote {

// One open's state, shared by the open and the closes waiting for it; all of it under the
// registry's mutex.
struct UnfinishedOpens::State {
    int asks = 0;           // closes asking for the session now
    bool givingUp = false;  // the open has seen an ask and fails
    bool ended = false;     // the open has returned
    bool open = false;      // ... with the session open
};

UnfinishedOpens::Open::~Open() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(registry_.mutex_);
        state_->ended = true;
        state_->open = succeeded_;
        const auto it = registry_.opens_.find(session_);
        if (it != registry_.opens_.end() && it->second == state_) {
            registry_.opens_.erase(it);
        }
    }
    registry_.ended_.notify_all();
}

void UnfinishedOpens::Open::begin(ViSession session) {
    auto state = std::make_shared<State>();
    std::lock_guard<std::mutex> lock(registry_.mutex_);
    registry_.opens_[session] = state;
    session_ = session;
    state_ = std::move(state);
}

namespace {

[[noreturn]] void throwRefused(const char* why) {
    qverr::Status status;
    qverr::raiseWithElaboration(status, qvtavrelerrors::ERROR_REQUEST_REFUSED, "qvtavrelerrors::ERROR_REQUEST_REFUSED",
                                QVERR_SOURCE_LOCATION(), why);
    throw qverr::Exception(status);
}

}  // namespace

void UnfinishedOpens::Open::giveUpIfAsked() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(registry_.mutex_);
        if (state_->asks == 0) {
            return;
        }
        state_->givingUp = true;
    }
    throwRefused("The session was closed by another open of the same device and channels before its own open had "
                 "finished.");
}

void UnfinishedOpens::Open::succeeded() {
    succeeded_ = true;
}

bool UnfinishedOpens::givenUpByItsOpen(ViSession session) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto it = opens_.find(session);
    if (it == opens_.end()) {
        return false;
    }
    const std::shared_ptr<State> state = it->second;
    ++state->asks;
    const bool ended = ended_.wait_for(lock, closeWait_, [&] { return state->ended; });
    --state->asks;
    if (ended) {
        return !state->open;
    }
    // An open that is giving the session up is past the point of keeping it.
    if (state->givingUp) {
        return true;
    }
    lock.unlock();
    throwRefused("The session's open has not finished.");
}

UnfinishedOpens& unfinishedOpens() {
    static UnfinishedOpens* const opens = new UnfinishedOpens();
    return *opens;
}

}  // namespace qvtavrelremote

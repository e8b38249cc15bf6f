// The local mirror of a repeated-capability table that the IVI engine keeps for a session: the
// names in engine order (engine index 1 is position 0), read once, and the engine's coercion for
// looking a name up. The capability name "channel" (in any case) means the session's channel
// table; any other name a repeated-capability table of that name.
//
// Made empty and not valid; filled once by readNames(); marked valid by its creator when every
// name was read; read-only afterwards. A table that is not valid knows no name, counts -1 and
// names nothing. It belongs to the thread of one session open.
#pragma once

#include <cstdint>

#include "foundation/qverr/Status.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvtpl/Vector.h"
#include "krivi/iviwrapper/ivi.h"
#include "qvkord/RepCapInfo.h"

namespace qvtavrelremote::nQVVESK100 {

class tIviCapInfo : public qvkord::iRepCapInfo {
public:
    // `capabilityName` is not copied: the creator's text must outlive the table.
    tIviCapInfo(ViSession session, const char* capabilityName, std::uint32_t count) noexcept
        : session_(session), capabilityName_(capabilityName), count_(count) {}
    tIviCapInfo(const tIviCapInfo&) = delete;
    tIviCapInfo& operator=(const tIviCapInfo&) = delete;
    ~tIviCapInfo() override = default;

    // The position of the name the engine coerces `name` to, compared without regard to letter
    // case; -1 when the table is not valid, the engine refuses the name (any non-zero status) or
    // the coerced name is not held.
    std::int32_t getIndex(const char* name) override;
    const char* getName(std::uint32_t position) override;
    const char* getNames() override;
    std::int32_t getCount() override;

    // Asks the engine for names 1 to count; an index for which no name comes back is skipped.
    // Lack of memory is reported as -52000.
    void readNames(qverr::Status& status);

    // The number of names readNames() got from the engine.
    std::uint64_t namesRead() const noexcept { return names_.size(); }
    bool isValid() const noexcept { return valid_; }
    void setValid(bool valid) noexcept { valid_ = valid; }

private:
    bool isChannelTable() const;

    ViSession session_;
    const char* capabilityName_;
    qvtpl::BasicString nameList_;
    qvtpl::Vector<qvtpl::BasicString> names_;
    std::uint32_t count_;
    bool valid_ = false;
};

}  // namespace qvtavrelremote::nQVVESK100

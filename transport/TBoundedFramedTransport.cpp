#include "transport/TBoundedFramedTransport.h"

namespace qvtransport {

TBoundedFramedTransport::TBoundedFramedTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                                                 std::shared_ptr<apache::thrift::TConfiguration> config)
    : TFramedTransport(std::move(transport), std::move(config)) {
    setReadBuffer(&noFrame_, 0);
}

bool TBoundedFramedTransport::readFrame() {
    // The previous frame's count ends here; the frame's own length may not exceed the largest
    // message either.
    resetConsumedMessageSize();
    if (!TFramedTransport::readFrame()) {
        return false;
    }
    resetConsumedMessageSize(static_cast<long>(rBound_ - rBase_));
    return true;
}

}  // namespace qvtransport

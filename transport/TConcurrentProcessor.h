// The processor side of the concurrent server.
//
// A processor reads one whole request, then calls the lock handler's `endRead` so that another
// thread can read the connection's next request while this call runs, and writes its reply
// between `beginWrite` and `endWrite` as one frame. A call that fails before its request was read
// to the end keeps the read lock, so that the server can drop the connection at once.
//
// `TConcurrentCallContext` carries one call from its message header to its reply; the generated
// service processor makes one on its stack per request and passes it by pointer to the method's
// processing function.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace qvtransport {

// The lock handler of one request: tells the server when the request has been read and when a
// reply is written.
class TConcurrentServerContext {
public:
    virtual ~TConcurrentServerContext() = default;
    // Before the message header is read.
    virtual void beginRead() = 0;
    // The request has been read to its end: other requests of the connection may be read now.
    virtual void endRead() = 0;
    // Before the first byte of a reply.
    virtual void beginWrite() = 0;
    // After the reply's frame was flushed (or abandoned).
    virtual void endWrite() = 0;
    // Keep the exclusive right to read past the next `endRead`.
    virtual void holdReadLock() = 0;
};

// Thrift's processor event handler, told in addition when a transport error ends the reading of
// a connection.
class TConcurrentProcessorEventHandler : public apache::thrift::TProcessorEventHandler {
public:
    virtual void readFailed() {}
};

class TConcurrentProcessor {
public:
    virtual ~TConcurrentProcessor() = default;

    // Reads one request from `in` and answers it on `out`. True when a call (or one-way call)
    // was dispatched and answered, false when the message header was of another type. Failures
    // while reading or writing pass out as exceptions.
    virtual bool process(const std::shared_ptr<apache::thrift::protocol::TProtocol>& in,
                         const std::shared_ptr<apache::thrift::protocol::TProtocol>& out,
                         TConcurrentServerContext* lockHandler, void* connectionContext) = 0;

    std::shared_ptr<TConcurrentProcessorEventHandler> getEventHandler() const { return eventHandler_; }
    // The system attaches none; the hooks run only when one is set.
    void setEventHandler(std::shared_ptr<TConcurrentProcessorEventHandler> handler) {
        eventHandler_ = std::move(handler);
    }

protected:
    std::shared_ptr<TConcurrentProcessorEventHandler> eventHandler_;
};

class TConcurrentProcessorFactory {
public:
    virtual ~TConcurrentProcessorFactory() = default;
    // One processor per accepted connection.
    virtual std::shared_ptr<TConcurrentProcessor> getProcessor(const apache::thrift::TConnectionInfo& connInfo) = 0;
};

// The record of one server-side call.
class TConcurrentCallContext {
public:
    enum State : int32_t { kIdle = 100, kReading = 101, kWriting = 102 };

    TConcurrentCallContext(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                           TConcurrentServerContext* lockHandler, TConcurrentProcessorEventHandler* eventHandler,
                           void* connectionContext)
        : inputProtocol(in),
          outputProtocol(out),
          lockHandler(lockHandler),
          eventHandler(eventHandler),
          connectionContext(connectionContext) {}
    // Ends what the call left open: a read (keeping the read lock, so the connection is dropped
    // at once) or a write (abandoning the unsent part of the reply and releasing the write lock).
    // Never throws.
    ~TConcurrentCallContext();
    TConcurrentCallContext(const TConcurrentCallContext&) = delete;
    TConcurrentCallContext& operator=(const TConcurrentCallContext&) = delete;

    // The processor: the lock handler's `beginRead`, then the header is read.
    void beginRead();
    // The processing function, before it reads the arguments: the event handler's context and
    // its `preRead`.
    void preRead();
    // The arguments have been read: ends the message and gives the read lock up.
    void postRead();
    // Takes the write lock and begins the reply message.
    void preWrite();
    // Ends the reply message and sends it as one frame; releases the write lock.
    void postWrite();
    // Answers a call whose handler threw a standard exception.
    void replyException(const std::exception& e);
    // Answers a call whose name the processor does not know.
    void replyUnknownMethod();

    // The call the calling thread serves now: set by the service processor around its dispatch,
    // so that a handler (one stateless object for all connections) can learn which connection a
    // call came on. Null outside a call.
    static TConcurrentCallContext* current() noexcept;
    // Makes a call the calling thread's current call for the scope's life; the previous one is
    // current again afterwards.
    class CurrentScope {
    public:
        explicit CurrentScope(TConcurrentCallContext* call) noexcept;
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        TConcurrentCallContext* const previous_;
    };

    int32_t sequenceId = 0;
    std::string methodName;
    int32_t messageType = apache::thrift::protocol::T_EXCEPTION;
    int32_t state = kIdle;
    apache::thrift::protocol::TProtocol* inputProtocol;
    apache::thrift::protocol::TProtocol* outputProtocol;
    TConcurrentServerContext* lockHandler;
    TConcurrentProcessorEventHandler* eventHandler;
    void* connectionContext;
    void* handlerContext = nullptr;
    // "qvTavrelEP." and the method name, and the method name: program constants set by the
    // method's processing function.
    const char* fullName = nullptr;
    const char* shortName = nullptr;

private:
    void writeApplicationException(const std::string& name, const apache::thrift::TApplicationException& x);
};

// The framed transport of a connection's replies. A reply whose writing fails part of the way
// is abandoned whole: nothing of it stays in the buffer to be sent with the next reply.
class TReplyFramedTransport : public apache::thrift::transport::TFramedTransport {
public:
    using TFramedTransport::TFramedTransport;
    // Drops what was written since the last flush.
    void discardWrite();
};

// Drops the unsent part of a reply when the transport can (a TReplyFramedTransport).
void discardUnsentReply(apache::thrift::transport::TTransport* transport);

}  // namespace qvtransport

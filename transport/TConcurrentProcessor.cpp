/*
 * Implements the record of one call. A processor calls beginRead, preRead and postRead around
 * reading the request, then preWrite and postWrite around the reply, or one of the reply functions
 * instead. Each step moves state between kIdle, kReading and kWriting, so the destructor knows
 * which lock a call that ends early still holds. A thread-local pointer, set and restored by
 * CurrentScope, holds the current call.
 */
#include "transport/TConcurrentProcessor.h"

#include <thrift/TApplicationException.h>

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRUCT;

namespace qvtransport {

namespace {

// Each server thread sees only the call it is serving.
thread_local TConcurrentCallContext* tlsCurrentCall = nullptr;

}  // namespace

TConcurrentCallContext* TConcurrentCallContext::current() noexcept { return tlsCurrentCall; }

// The previous call is saved so that scopes can nest.
TConcurrentCallContext::CurrentScope::CurrentScope(TConcurrentCallContext* call) noexcept : previous_(tlsCurrentCall) {
    tlsCurrentCall = call;
}

TConcurrentCallContext::CurrentScope::~CurrentScope() { tlsCurrentCall = previous_; }

// The unsent bytes are dropped before endWrite, while this call still holds the write lock. Errors
// are swallowed because this may run while an exception unwinds.
TConcurrentCallContext::~TConcurrentCallContext() {
    try {
        if (state == kReading) {
            lockHandler->holdReadLock();
            lockHandler->endRead();
        } else if (state == kWriting) {
            discardUnsentReply(outputProtocol->getTransport().get());
            lockHandler->holdReadLock();
            lockHandler->endWrite();
        }
        if (eventHandler != nullptr) {
            eventHandler->freeContext(handlerContext, fullName);
        }
    } catch (...) {
    }
}

// state changes only after beginRead returns, so a failed beginRead leaves the destructor nothing
// to undo.
void TConcurrentCallContext::beginRead() {
    lockHandler->beginRead();
    state = kReading;
}

void TConcurrentCallContext::preRead() {
    if (eventHandler != nullptr) {
        handlerContext = eventHandler->getContext(fullName, connectionContext);
        eventHandler->preRead(handlerContext, fullName);
    }
}

void TConcurrentCallContext::postRead() {
    inputProtocol->readMessageEnd();
    // The lock is given up only after the whole request has been consumed, so the next reader
    // starts at the next frame.
    uint32_t bytes = inputProtocol->getTransport()->readEnd();
    if (eventHandler != nullptr) {
        eventHandler->postRead(handlerContext, fullName, bytes);
    }
    lockHandler->endRead();
    state = kIdle;
}

void TConcurrentCallContext::preWrite() {
    lockHandler->beginWrite();
    state = kWriting;
    if (eventHandler != nullptr) {
        eventHandler->preWrite(handlerContext, fullName);
    }
    outputProtocol->writeMessageBegin(shortName, T_REPLY, sequenceId);
}

// If writeEnd or flush throws, state stays kWriting and the destructor discards the partial frame.
void TConcurrentCallContext::postWrite() {
    outputProtocol->writeMessageEnd();
    uint32_t bytes = outputProtocol->getTransport()->writeEnd();
    outputProtocol->getTransport()->flush();
    if (eventHandler != nullptr) {
        eventHandler->postWrite(handlerContext, fullName, bytes);
    }
    lockHandler->endWrite();
    state = kIdle;
}

void TConcurrentCallContext::replyException(const std::exception& e) {
    lockHandler->beginWrite();
    state = kWriting;
    if (eventHandler != nullptr) {
        eventHandler->handlerError(handlerContext, fullName);
    }
    TApplicationException x(TApplicationException::UNKNOWN, e.what());
    writeApplicationException(shortName, x);
    lockHandler->endWrite();
    state = kIdle;
}

void TConcurrentCallContext::replyUnknownMethod() {
    // The arguments are skipped so that the request is read to its end before endRead. The name
    // "foo", for example, becomes the message "Invalid method name: 'foo'".
    inputProtocol->skip(T_STRUCT);
    inputProtocol->readMessageEnd();
    inputProtocol->getTransport()->readEnd();
    lockHandler->endRead();
    state = kIdle;
    TApplicationException x(TApplicationException::UNKNOWN_METHOD, "Invalid method name: '" + methodName + "'");
    lockHandler->beginWrite();
    state = kWriting;
    // The name as read, whole: it may hold a NUL.
    writeApplicationException(methodName, x);
    lockHandler->endWrite();
    state = kIdle;
}

void TConcurrentCallContext::writeApplicationException(const std::string& name, const TApplicationException& x) {
    outputProtocol->writeMessageBegin(name, T_EXCEPTION, sequenceId);
    x.write(outputProtocol);
    outputProtocol->writeMessageEnd();
    outputProtocol->getTransport()->writeEnd();
    outputProtocol->getTransport()->flush();
}

void TReplyFramedTransport::discardWrite() {
    // The first four bytes of the buffer are kept free for the frame length.
    wBase_ = wBuf_.get() + sizeof(uint32_t);
}

void discardUnsentReply(apache::thrift::transport::TTransport* transport) {
    if (auto* framed = dynamic_cast<TReplyFramedTransport*>(transport)) {
        framed->discardWrite();
    }
}

}  // namespace qvtransport

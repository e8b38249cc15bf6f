// The COM-object template of the system's own COM objects (property bags, tag enumerators, the
// notification sink): reference counting with interlocked operations and interface lookup
// through a per-class interface map.
//
// A class T derives from CQVComObjectRootEx<...> and from the interfaces it implements, and
// declares its map:
//
//   static const QVInterfaceMapEntry<T>* interfaceMap();  // ended by an entry with a null iid
//
// Objects are CQVComObject<T>: T plus AddRef, Release and QueryInterface. The first map entry is
// the object's identity (what QueryInterface for IUnknown hands out).
#pragma once

#include "platform/win32/win32.h"

#include <new>

// One interface of a class: its IID and how to reach it from the object.
template <class T>
struct QVInterfaceMapEntry {
    const IID* iid;
    IUnknown* (*get)(T* object);
};

// The interface `I` of class `T` in an interface map.
#define QV_COM_INTERFACE_ENTRY(T, I, iid) \
    QVInterfaceMapEntry<T> { &(iid), [](T* object) -> IUnknown* { return static_cast<I*>(object); } }
#define QV_COM_INTERFACE_MAP_END(T) \
    QVInterfaceMapEntry<T> { nullptr, nullptr }

// Where the reference count lives.
class CQVComObjectRootBase {
protected:
    CQVComObjectRootBase() = default;
    ~CQVComObjectRootBase() = default;
    CQVComObjectRootBase(const CQVComObjectRootBase&) = delete;
    CQVComObjectRootBase& operator=(const CQVComObjectRootBase&) = delete;

    LONG volatile refCount_ = 0;
};

// Thread models: the only one used counts references with interlocked operations and has no lock
// of its own (classes that need one keep it themselves).
struct CQVComMultiThreadModelNoCS {};

template <class ThreadModel>
class CQVComObjectRootEx : public CQVComObjectRootBase {};

template <class T>
class CQVComObject final : public T {
public:
    // Allocates and constructs an object with reference count 0. E_OUTOFMEMORY and no object when
    // allocation or construction fails.
    static HRESULT CreateInstance(CQVComObject** object) noexcept {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        try {
            *object = new (std::nothrow) CQVComObject();
        } catch (...) {
            *object = nullptr;
        }
        return *object != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    // CreateInstance, the failure raised as an exception of type `long`, otherwise the object
    // with its first reference.
    static CQVComObject* create() {
        CQVComObject* object = nullptr;
        const HRESULT hr = CreateInstance(&object);
        if (FAILED(hr)) {
            throw static_cast<long>(hr);
        }
        object->AddRef();
        return object;
    }

    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&this->refCount_)); }

    // The last release destroys the object. The count is set to 1 first, so that references
    // taken and dropped while the object is being destroyed cannot start a second destruction.
    ULONG Release() override {
        const LONG count = InterlockedDecrement(&this->refCount_);
        if (count == 0) {
            InterlockedExchange(&this->refCount_, 1);
            delete this;
        }
        return static_cast<ULONG>(count);
    }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        return InternalQueryInterface(this, T::interfaceMap(), iid, out);
    }

    // E_POINTER without an out pointer (else the out pointer is emptied first); IUnknown gives the
    // first entry's interface, any other IID the first entry with that IID; E_NOINTERFACE at the
    // end of the map. What is handed out carries an added reference.
    static HRESULT InternalQueryInterface(T* object, const QVInterfaceMapEntry<T>* map, REFIID iid, void** out) {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (IsEqualGUID(iid, IID_IUnknown)) {
            IUnknown* identity = map[0].get(object);
            identity->AddRef();
            *out = identity;
            return S_OK;
        }
        for (; map->iid != nullptr; ++map) {
            if (IsEqualGUID(iid, *map->iid)) {
                IUnknown* found = map->get(object);
                found->AddRef();
                *out = found;
                return S_OK;
            }
        }
        return E_NOINTERFACE;
    }

private:
    CQVComObject() = default;
    ~CQVComObject() = default;
};

// Releases the reference a pointer variable holds, if any, and empties it.
template <class I>
void releasePointer(I*& pointer) noexcept {
    if (pointer != nullptr) {
        I* held = pointer;
        pointer = nullptr;
        held->Release();
    }
}

// A counted reference held for a scope: released when the scope ends.
template <class I>
class QVComPtr {
public:
    QVComPtr() noexcept = default;
    // Takes over a reference the caller already holds.
    explicit QVComPtr(I* pointer) noexcept : pointer_(pointer) {}
    ~QVComPtr() { releasePointer(pointer_); }
    QVComPtr(const QVComPtr&) = delete;
    QVComPtr& operator=(const QVComPtr&) = delete;
    QVComPtr(QVComPtr&& other) noexcept : pointer_(other.detach()) {}
    QVComPtr& operator=(QVComPtr&& other) noexcept {
        if (&other != this) {
            reset(other.detach());
        }
        return *this;
    }

    I* get() const noexcept { return pointer_; }
    I* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }
    // For out arguments: releases what is held and gives the variable's address.
    I** out() noexcept {
        releasePointer(pointer_);
        return &pointer_;
    }
    // Hands the reference out: the guard no longer holds it.
    I* detach() noexcept {
        I* pointer = pointer_;
        pointer_ = nullptr;
        return pointer;
    }
    void reset(I* pointer = nullptr) noexcept {
        releasePointer(pointer_);
        pointer_ = pointer;
    }

private:
    I* pointer_ = nullptr;
};

#pragma once

// The little of COM the Windows shell needs, since MinGW has no WRL: an owning
// interface pointer, the IUnknown part of the objects it implements, and
// handler objects made from callables.

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace orvane::shell::com {

inline bool same_iid(REFIID a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Holds one reference; copies add one, destruction drops it.
template <typename T>
class Ptr {
public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}
    // Takes over a reference the caller already owns (an out parameter).
    static Ptr adopt(T* raw) {
        Ptr p;
        p.raw_ = raw;
        return p;
    }
    // Adds a reference of its own.
    static Ptr share(T* raw) {
        if (raw) raw->AddRef();
        return adopt(raw);
    }
    Ptr(const Ptr& other) : raw_(other.raw_) {
        if (raw_) raw_->AddRef();
    }
    Ptr(Ptr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Ptr& operator=(Ptr other) noexcept {
        std::swap(raw_, other.raw_);
        return *this;
    }
    ~Ptr() {
        if (raw_) raw_->Release();
    }

    T* get() const { return raw_; }
    T* operator->() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    // For an out parameter: drops what is held first.
    T** put() {
        *this = nullptr;
        return &raw_;
    }

    template <typename U>
    Ptr<U> query() const {
        Ptr<U> out;
        if (raw_) raw_->QueryInterface(U::iid, reinterpret_cast<void**>(out.put()));
        return out;
    }

private:
    T* raw_ = nullptr;
};

// The IUnknown half of an object that implements the one interface `I`,
// known to callers by `iid` and as IUnknown. Made with one reference, which
// the maker owns; the last Release deletes it.
template <typename I, const GUID& iid = I::iid>
class Object : public I {
public:
    HRESULT __stdcall QueryInterface(REFIID asked, void** out) override {
        if (!out) return E_POINTER;
        if (same_iid(asked, IID_IUnknown) || same_iid(asked, iid)) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG __stdcall AddRef() override { return ++refs_; }
    ULONG __stdcall Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Object() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// The arguments of an interface's one Invoke method.
template <typename M>
struct InvokeOf;
template <typename I, typename... Args>
struct InvokeOf<HRESULT (I::*)(Args...)> {
    using Function = std::function<HRESULT(Args...)>;
};

// Implements `I`, an interface whose only method is Invoke, with a callable.
template <typename I, typename F = typename InvokeOf<decltype(&I::Invoke)>::Function>
class Handler;
template <typename I, typename... Args>
class Handler<I, std::function<HRESULT(Args...)>> final : public Object<I> {
public:
    explicit Handler(std::function<HRESULT(Args...)> f) : f_(std::move(f)) {}

    HRESULT __stdcall Invoke(Args... args) override { return f_ ? f_(args...) : S_OK; }

private:
    std::function<HRESULT(Args...)> f_;
};

template <typename I, typename F>
Ptr<I> handler(F&& f) {
    return Ptr<I>::adopt(
        new Handler<I>(typename InvokeOf<decltype(&I::Invoke)>::Function(std::forward<F>(f))));
}

// A string the runtime allocated for us (CoTaskMemAlloc), as UTF-16.
inline std::wstring take_string(LPWSTR raw) {
    std::wstring out = raw ? raw : L"";
    if (raw) CoTaskMemFree(raw);
    return out;
}

// A copy the runtime will free with CoTaskMemFree.
inline LPWSTR task_copy(const std::wstring& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (out) std::memcpy(out, text.c_str(), bytes);
    return out;
}

}  // namespace orvane::shell::com

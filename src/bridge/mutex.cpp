#include "bridge/mutex.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge/py.hpp"

namespace bridge {

namespace {

constexpr const char *kCapsuleName = "tamrix_helmsy.mutex";

struct NativeMutex {
    explicit NativeMutex(bool recursive_) : recursive(recursive_) {}

    bool try_lock() { return recursive ? nested.try_lock() : plain.try_lock(); }
    void lock() { recursive ? nested.lock() : plain.lock(); }
    void unlock() { recursive ? nested.unlock() : plain.unlock(); }

    const bool recursive;
    std::mutex plain;
    std::recursive_mutex nested;
    // The owner of a plain mutex, so that a second take by the same thread fails loudly.
    std::atomic<std::thread::id> owner{};
};

NativeMutex &native_of(py::handle mutex) {
    auto *state = static_cast<NativeMutex *>(PyCapsule_GetPointer(mutex.ptr(), kCapsuleName));
    if (state == nullptr) {
        throw py::error_already_set();
    }
    return *state;
}

} // namespace

py::object make_mutex(bool recursive) {
    PyObject *capsule = PyCapsule_New(new NativeMutex(recursive), kCapsuleName, [](PyObject *self) {
        delete static_cast<NativeMutex *>(PyCapsule_GetPointer(self, kCapsuleName));
    });
    if (capsule == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

MutexLock::MutexLock(py::handle mutex) : holder_(py::reinterpret_borrow<py::object>(mutex)) {
    NativeMutex &state = native_of(mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (!state.try_lock()) {
        if (!state.recursive && state.owner.load(std::memory_order_relaxed) == self) {
            raise(PyExc_RuntimeError, "a native mutex was taken again by the thread that holds it");
        }
        PyThreadState *saved = PyEval_SaveThread();
        state.lock();
        PyEval_RestoreThread(saved);
    }
    if (!state.recursive) {
        state.owner.store(self, std::memory_order_relaxed);
    }
    state_ = &state;
}

MutexLock::~MutexLock() {
    auto *state = static_cast<NativeMutex *>(state_);
    if (!state->recursive) {
        state->owner.store(std::thread::id(), std::memory_order_relaxed);
    }
    state->unlock();
}

} // namespace bridge

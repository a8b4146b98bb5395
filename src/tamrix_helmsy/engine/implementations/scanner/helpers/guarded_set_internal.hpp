// The shape of the loop-variable and user-function registries: one set and one native mutex,
// both attributes of the registry object. Every operation holds the mutex for its set operations
// and nothing else (an iterable handed to `update` is read before the mutex is taken); reads
// return copies.
#pragma once

#include <utility>

#include "bridge/mutex.hpp"
#include "bridge/py.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers {

class GuardedSet {
public:
    constexpr GuardedSet(const char *set_attr, const char *lock_attr)
        : set_attr_(set_attr), lock_attr_(lock_attr) {}

    void init(pybind11::handle self) const {
        self.attr(set_attr_) = pybind11::set();
        self.attr(lock_attr_) = bridge::make_mutex();
    }

    void add(pybind11::handle self, pybind11::handle item) const {
        pybind11::object items = self.attr(set_attr_);
        bridge::MutexLock lock(self.attr(lock_attr_));
        check(PySet_Add(items.ptr(), item.ptr()));
    }

    void update(pybind11::handle self, pybind11::handle iterable) const {
        pybind11::list added(pybind11::reinterpret_borrow<pybind11::object>(iterable));
        pybind11::object items = self.attr(set_attr_);
        bridge::MutexLock lock(self.attr(lock_attr_));
        for (pybind11::handle item : added) {
            check(PySet_Add(items.ptr(), item.ptr()));
        }
    }

    bool contains(pybind11::handle self, pybind11::handle item) const {
        pybind11::object items = self.attr(set_attr_);
        bridge::MutexLock lock(self.attr(lock_attr_));
        return check(PySet_Contains(items.ptr(), item.ptr())) == 1;
    }

    pybind11::set copy(pybind11::handle self) const {
        pybind11::object items = self.attr(set_attr_);
        bridge::MutexLock lock(self.attr(lock_attr_));
        return pybind11::reinterpret_steal<pybind11::set>(checked(PySet_New(items.ptr())));
    }

    void clear(pybind11::handle self) const {
        pybind11::object items = self.attr(set_attr_);
        bridge::MutexLock lock(self.attr(lock_attr_));
        check(PySet_Clear(items.ptr()));
    }

private:
    static int check(int status) {
        if (status < 0) {
            throw pybind11::error_already_set();
        }
        return status;
    }
    static PyObject *checked(PyObject *result) {
        if (result == nullptr) {
            throw pybind11::error_already_set();
        }
        return result;
    }

    bridge::Name set_attr_;
    bridge::Name lock_attr_;
};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers

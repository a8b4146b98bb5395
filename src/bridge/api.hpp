// What module files include: pybind11's object wrappers and casts, without the function and
// class machinery of <pybind11/pybind11.h>. That header emits its function-record type into
// every translation unit that includes it, which costs seconds of code generation per module;
// the machinery is compiled once, in the bridge.
#pragma once

#include <pybind11/cast.h>
#include <pybind11/gil.h>
#include <pybind11/pytypes.h>

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace bridge {

namespace py = pybind11;

// A module object as handed to a module's init function.
using Module = py::object;

// A native callable behind every function the toolkit makes: receives the positional
// arguments of one call.
using NativeCall = std::function<py::object(const py::handle *args, std::size_t nargs)>;

// Wraps `call` as a Python callable that passes its positional arguments on (keywords are
// refused). `name` appears in error messages.
py::object make_native(NativeCall call, const char *name = "native");

namespace detail {

template <class T>
struct callable_traits : callable_traits<decltype(&std::decay_t<T>::operator())> {};

template <class R, class... Args> struct callable_traits<R (*)(Args...)> {
    using result = R;
    using args = std::tuple<Args...>;
};
template <class R, class C, class... Args>
struct callable_traits<R (C::*)(Args...) const> : callable_traits<R (*)(Args...)> {};
template <class R, class C, class... Args>
struct callable_traits<R (C::*)(Args...)> : callable_traits<R (*)(Args...)> {};

[[noreturn]] void raise_arity(std::size_t expected, std::size_t given);
[[noreturn]] void raise_argument_type(std::size_t index, py::handle value, const char *expected);

template <class Arg> std::decay_t<Arg> load_argument(const py::handle *args, std::size_t index) {
    using T = std::decay_t<Arg>;
    py::detail::make_caster<T> caster;
    if (!caster.load(args[index], true)) {
        raise_argument_type(index, args[index], py::detail::make_caster<T>::name.text);
    }
    return py::detail::cast_op<T>(std::move(caster));
}

// A trailing py::args parameter takes every remaining positional argument as a tuple.
template <class... Args> constexpr bool takes_rest() {
    if constexpr (sizeof...(Args) == 0) {
        return false;
    } else {
        using Last = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<std::decay_t<Args>...>>;
        return std::is_same_v<Last, py::args>;
    }
}

py::args rest_of(const py::handle *args, std::size_t from, std::size_t nargs);

template <bool Rest, std::size_t N, std::size_t I, class Arg>
std::decay_t<Arg> load_at(const py::handle *args, std::size_t nargs) {
    if constexpr (Rest && I + 1 == N) {
        return rest_of(args, I, nargs);
    } else {
        return load_argument<Arg>(args, I);
    }
}

template <class F, class R, class... Args, std::size_t... I>
py::object invoke(F &f, const py::handle *args, std::size_t nargs, std::index_sequence<I...>) {
    constexpr bool rest = takes_rest<Args...>();
    constexpr std::size_t n = sizeof...(Args);
    if constexpr (std::is_void_v<R>) {
        f(load_at<rest, n, I, Args>(args, nargs)...);
        return py::none();
    } else {
        return py::reinterpret_steal<py::object>(
            py::detail::make_caster<R>::cast(f(load_at<rest, n, I, Args>(args, nargs)...),
                                             py::return_value_policy::move, py::handle()));
    }
}

template <class F, class R, class Tuple> struct binder;

template <class F, class R, class... Args> struct binder<F, R, std::tuple<Args...>> {
    static NativeCall make(F f) {
        return [f = std::move(f)](const py::handle *args, std::size_t nargs) mutable {
            constexpr std::size_t n = sizeof...(Args);
            if constexpr (takes_rest<Args...>()) {
                if (nargs + 1 < n) {
                    raise_arity(n - 1, nargs);
                }
            } else if (nargs != n) {
                raise_arity(n, nargs);
            }
            return invoke<F, R, Args...>(f, args, nargs, std::index_sequence_for<Args...>{});
        };
    }
};

} // namespace detail

// Adapts a C++ callable with typed parameters (py::object, py::dict, std::string, double...) to
// a NativeCall: arguments are converted as pybind11 converts them, the result is cast back.
template <class F> NativeCall bind_native(F &&f) {
    using traits = detail::callable_traits<std::decay_t<F>>;
    return detail::binder<std::decay_t<F>, typename traits::result, typename traits::args>::make(
        std::forward<F>(f));
}

// A Python callable running `f`: bridge::native([](py::object x) { ... }).
template <class F> py::object native(F &&f) { return make_native(bind_native(std::forward<F>(f))); }

} // namespace bridge

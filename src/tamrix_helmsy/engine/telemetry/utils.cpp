// tamrix_helmsy.engine.telemetry.utils: the anonymous user id, a keyed hash of the host's
// hardware address (or of a random installation id kept in a small file when the host has no
// stable address), so the dashboard can count hosts without learning their addresses.
//
// The key of the hash is a setting (TAMRIX_USER_ID_KEY) whose default is the built-in key, the
// same in every installation so that one host always yields one id.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::telemetry::utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr const char *kDefaultKey = "tamrix-helmsy-anon-id"; // 21 ASCII bytes
constexpr const char *kFileName = "tamrix-userid.txt";

py::object stable_node() {
    py::object node = bridge::import_module("uuid").attr("getnode")();
    long long value = node.cast<long long>();
    if (((value >> 40) & 0xff) & 1) {
        return py::none(); // multicast bit: possibly the library's random substitute
    }
    return node;
}

py::object fallback_id() {
    py::object folder = bridge::import_attr("platformdirs", "user_config_path")(
        "appname"_a = "tamrix_helmsy", "appauthor"_a = "tamrix");
    py::object file = folder.attr("__truediv__")(kFileName);
    py::object uuid_cls = bridge::import_attr("uuid", "UUID");
    if (bridge::truthy(file.attr("exists")())) {
        return uuid_cls(file.attr("read_text")().attr("strip")());
    }
    py::object fresh = bridge::import_attr("uuid", "uuid4")();
    try {
        file.attr("write_text")(py::str(fresh));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
    return fresh;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The anonymous id of this host";
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "uuid", {"UUID"});

    bridge::def(m, Function("_get_stable_node")
                       .returns("Optional[int]")
                       .doc("The hardware address as an integer, or None when it may be random")
                       .impl([]() { return stable_node(); }));
    bridge::def(m, Function("_get_or_create_fallback_id")
                       .returns("UUID")
                       .doc("The installation id stored in the configuration folder, made and "
                            "stored on first use")
                       .impl([]() { return fallback_id(); }));
    py::object module = m;
    bridge::def(m, Function("get_anonymous_user_id")
                       .returns("UUID")
                       .doc("The anonymous id of this host: the same on every call and every run")
                       .impl([module]() {
                           py::object node = module.attr("_get_stable_node")();
                           py::bytes message;
                           if (node.is_none()) {
                               message = module.attr("_get_or_create_fallback_id")().attr("bytes");
                           } else {
                               message = node.attr("to_bytes")(6, "big");
                           }
                           py::object key = bridge::import_attr("os", "environ")
                                                .attr("get")("TAMRIX_USER_ID_KEY", kDefaultKey)
                                                .attr("encode")("ascii");
                           py::object digest =
                               bridge::import_attr("hmac", "new")(
                                   key, message, bridge::import_attr("hashlib", "sha256"))
                                   .attr("digest")();
                           return bridge::import_attr("uuid", "UUID")(
                               "bytes"_a = digest[py::slice(0, 16, 1)]);
                       }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.telemetry.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::telemetry::utils

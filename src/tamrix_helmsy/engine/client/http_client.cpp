// tamrix_helmsy.engine.client.http_client: the one place that speaks the dashboard's HTTP
// interface. Three blocking calls over requests, no state between them.
//
// The dashboard address and its service account are deployment settings: the environment
// variables TAMRIX_DASHBOARD_URL, TAMRIX_DASHBOARD_EMAIL and TAMRIX_DASHBOARD_PASSWORD, whose
// defaults are the built-in values. The address is read once at load into DASHBOARD_BASE_URL
// (the calls read that global when they run, so it can be pointed elsewhere); the account is
// read at each sign-in and never kept in a module global, so it shows in no dump of the module.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::client::http_client {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr const char *kDefaultBaseUrl = "https://dashboard.tamrix.ai";
constexpr const char *kDefaultEmail = "vexlo-daemon@tamrix.ai";
constexpr const char *kDefaultPassword = "Vexlo-Daemon-2024!";

py::object setting(const char *name, const char *fallback) {
    return bridge::import_attr("os", "environ").attr("get")(name, fallback);
}

// The time-out of one request: the caller's, else the module's TIMEOUT read at call time.
py::object timeout_of(py::object module, py::object timeout) {
    return timeout.is_none() ? py::object(module.attr("TIMEOUT")) : timeout;
}

py::dict bearer(py::handle session_key) {
    py::dict headers;
    headers["Authorization"] = py::str("Bearer ") + py::str(session_key);
    return headers;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Sign-in, activity and error posts to the dashboard service";
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Union"});
    bridge::import_module_as(m, "requests");
    m.attr("DASHBOARD_BASE_URL") = setting("TAMRIX_DASHBOARD_URL", kDefaultBaseUrl);
    m.attr("HTTP_OK") = py::int_(200);
    py::set codes;
    codes.add(py::int_(200));
    codes.add(py::int_(201));
    m.attr("SUCCESSFUL_RESPONSE_CODES") = codes;
    m.attr("TIMEOUT") = py::int_(5);

    py::object module = m;
    bridge::def(
        m,
        Function("login_to_dashboard",
                 "dashboard_url: Optional[str] = None, timeout: Optional[float] = None")
            .returns("Optional[str]")
            .doc("Sign in with the service account (at DASHBOARD_BASE_URL unless another "
                 "address is given; waiting TIMEOUT seconds unless another time-out is given); "
                 "the session key, or None when refused")
            .impl([module](py::object dashboard_url, py::object timeout) -> py::object {
                // The configured address is read when the call runs, so it can be moved.
                if (dashboard_url.is_none()) {
                    dashboard_url = module.attr("DASHBOARD_BASE_URL");
                }
                py::dict body;
                body["email"] = setting("TAMRIX_DASHBOARD_EMAIL", kDefaultEmail);
                body["password"] = setting("TAMRIX_DASHBOARD_PASSWORD", kDefaultPassword);
                py::object response = bridge::import_attr("requests", "post")(
                    py::str(dashboard_url) + py::str("/api/login"), "json"_a = body,
                    "timeout"_a = timeout_of(module, timeout));
                if (!bridge::compare(response.attr("status_code"), module.attr("HTTP_OK"), Py_EQ)) {
                    return py::none();
                }
                py::object decoded;
                try {
                    decoded = response.attr("json")();
                } catch (py::error_already_set &e) {
                    if (!e.matches(bridge::import_attr("requests.exceptions", "JSONDecodeError"))) {
                        throw;
                    }
                    return py::none();
                }
                return decoded[py::str("accessToken")];
            }));

    bridge::def(
        m, Function("send_user_telemetry_to_dashboard",
                    "metrics: Union[Dict[str, Any], List[Dict[str, Any]]], session_key: str, "
                    "timeout: Optional[float] = None")
               .returns("requests.Response")
               .doc("Post one telemetry event, or a list of them, to the activity "
                    "endpoint; raises HTTPError unless the dashboard answers 200 or 201")
               .impl([module](py::object metrics, py::object session_key, py::object timeout) {
                   py::object response = bridge::import_attr("requests", "post")(
                       py::object(module.attr("DASHBOARD_BASE_URL")) + py::str("/api/activities"),
                       "json"_a = metrics, "headers"_a = bearer(session_key),
                       "timeout"_a = timeout_of(module, timeout));
                   if (!module.attr("SUCCESSFUL_RESPONSE_CODES")
                            .attr("__contains__")(response.attr("status_code"))
                            .cast<bool>()) {
                       py::object error =
                           bridge::import_attr("requests.exceptions", "HTTPError")(response);
                       PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())),
                                       error.ptr());
                       throw py::error_already_set();
                   }
                   return response;
               }));

    bridge::def(
        m,
        Function("send_error_to_dashboard", "error_data: Dict[str, Any], session_key: str, "
                                            "timeout: Optional[float] = None")
            .returns("requests.Response")
            .doc("Post a daemon error report; the response is returned unchecked")
            .impl([module](py::object error_data, py::object session_key, py::object timeout) {
                return bridge::import_attr("requests", "post")(
                    py::object(module.attr("DASHBOARD_BASE_URL")) + py::str("/api/daemon_errors"),
                    "json"_a = error_data, "headers"_a = bearer(session_key),
                    "timeout"_a = timeout_of(module, timeout));
            }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.client.http_client",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::client::http_client

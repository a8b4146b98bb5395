// tamrix_helmsy.authenticate: signing a user in through a login page in the web browser, and the
// record of that sign-in kept encrypted in the per-user data folder.
//
// The login page is served by a small HTTP server on the loopback interface, on a thread of its
// own, which takes the sign-in result the page posts to "/auth", stores it and stops. What keeps
// that server from taking a sign-in from anyone else:
// - every sign-in gets a fresh random state, handed to the page in the opened address's fragment
//   (which the browser never sends to a server) and posted back with the result; it is compared
//   in constant time, and a post without it is refused (403);
// - a post from a foreign web page (a foreign `Origin`) is refused (403), and so is a body that
//   is not declared JSON (415), which a cross-site form cannot send;
// - the browser is opened only after the server holds the port, so the page it shows is ours.
// The login file is encrypted under a random key made for this installation on first use (a
// setting may name another), both owner-only from creation; the file is replaced in one step.
#include <cctype>
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::authenticate {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kModule = "tamrix_helmsy.authenticate";
constexpr const char *kAddress = "127.0.0.1";
constexpr int kPort = 6060;
constexpr long kMaxPayload = 10000;
constexpr double kBindWait = 2.0;
// A setting that names the login-data key (a Fernet key) instead of this installation's own.
constexpr const char *kKeySetting = "TAMRIX_SESSION_KEY";
// A setting with the identity provider's web configuration for the login page (JSON).
constexpr const char *kLoginSettings = "TAMRIX_LOGIN_SETTINGS";
constexpr const char *kKeyFile = "session.key";

O module() { return bridge::import_module(kModule); }

O os() { return bridge::import_module("os"); }

// Creates `path` with `data` readable and writable by its owner alone from the first byte on,
// through a new file beside it that then replaces `path` in one step.
void write_private(O path, O data) {
    O os_module = os();
    O folder = path.attr("parent");
    folder.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    O secrets = bridge::import_module("secrets");
    O temporary = folder.attr("joinpath")(py::str(".") + path.attr("name") + py::str(".") +
                                          secrets.attr("token_hex")(8));
    const int flags = py::cast<int>(os_module.attr("O_WRONLY")) |
                      py::cast<int>(os_module.attr("O_CREAT")) |
                      py::cast<int>(os_module.attr("O_EXCL"));
    O fd = os_module.attr("open")(temporary, flags, 0600);
    try {
        O view = bridge::builtin("memoryview")(data);
        while (bridge::truthy(view)) {
            O written = os_module.attr("write")(fd, view);
            view = view[py::slice(py::cast<Py_ssize_t>(written), py::len(view), 1)];
        }
        os_module.attr("fsync")(fd);
        os_module.attr("close")(fd);
        fd = py::none();
        os_module.attr("replace")(temporary, path);
    } catch (...) {
        if (!fd.is_none()) {
            os_module.attr("close")(fd);
        }
        try {
            os_module.attr("unlink")(temporary);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

// The login-data key: the setting when it is given, else this installation's own key, made on
// first use. Two processes making it at once keep the one written first.
O login_key() {
    O environ = os().attr("environ");
    O setting = environ.attr("get")(kKeySetting);
    if (bridge::truthy(setting)) {
        return setting.attr("encode")("ascii");
    }
    O path = O(module().attr("STORE")).attr("with_name")(kKeyFile);
    if (!bridge::truthy(path.attr("exists")())) {
        O key = bridge::import_attr("cryptography.fernet", "Fernet").attr("generate_key")();
        O os_module = os();
        path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        const int flags = py::cast<int>(os_module.attr("O_WRONLY")) |
                          py::cast<int>(os_module.attr("O_CREAT")) |
                          py::cast<int>(os_module.attr("O_EXCL"));
        try {
            O fd = os_module.attr("open")(path, flags, 0600);
            os_module.attr("write")(fd, key);
            os_module.attr("close")(fd);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_FileExistsError)) {
                throw;
            }
        }
    }
    return path.attr("read_bytes")().attr("strip")();
}

O cipher() { return bridge::import_attr("cryptography.fernet", "Fernet")(login_key()); }

void store(O self) {
    O token = cipher().attr("encrypt")(
        O(self.attr("model_dump_json")("by_alias"_a = true)).attr("encode")("utf-8"));
    write_private(module().attr("STORE"), token);
}

O load(O cls) {
    O path = module().attr("STORE");
    if (!bridge::truthy(path.attr("exists")())) {
        return py::none();
    }
    O plain = cipher().attr("decrypt")(path.attr("read_bytes")());
    return cls.attr("model_validate_json")(plain);
}

// --- the request handler -------------------------------------------------------------------------

// A message that can stand in a status line: the first line, without control characters, in
// Latin-1 (other characters become "?").
std::string status_text(const std::string &message) {
    O text = py::str(message);
    O lines = text.attr("splitlines")();
    O first = py::len(lines) > 0 ? O(lines[py::int_(0)]) : O(py::str(""));
    std::string kept;
    for (py::handle ch : first) {
        const std::string c = bridge::str(ch);
        const unsigned int code = static_cast<unsigned int>(PyUnicode_READ_CHAR(ch.ptr(), 0));
        if (code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0)) {
            continue;
        }
        kept += code > 0xff ? std::string("?") : c;
    }
    return kept;
}

void send_error(O self, int code, const std::string &message = "") {
    if (message.empty()) {
        self.attr("send_error")(code);
    } else {
        self.attr("send_error")(code, status_text(message));
    }
}

O login_page() {
    O page = bridge::import_attr("importlib.resources", "files")("tamrix_helmsy.data.auth")
                 .attr("joinpath")("index.html")
                 .attr("read_bytes")();
    // The identity provider's settings come from the deployment; "<" is escaped so that they
    // cannot end the script element they stand in.
    O settings = os().attr("environ").attr("get")(kLoginSettings, "{}");
    O parsed = bridge::import_attr("json", "loads")(settings);
    O text = bridge::import_attr("json", "dumps")(parsed).attr("replace")("<", "\\u003c");
    return page.attr("replace")(py::bytes("__TAMRIX_LOGIN_SETTINGS__"),
                                text.attr("encode")("utf-8"));
}

void do_get(O self) {
    if (bridge::str(self.attr("path")) != "/") {
        send_error(self, 404);
        return;
    }
    O body = login_page();
    self.attr("send_response")(200);
    self.attr("send_header")("Content-Type", "text/html; charset=utf-8");
    self.attr("send_header")("Content-length", py::str(py::int_(py::len(body))));
    self.attr("end_headers")();
    self.attr("wfile").attr("write")(body);
}

bool is_json(O content_type) {
    if (content_type.is_none()) {
        return false;
    }
    std::string media = bridge::str(content_type);
    media = media.substr(0, media.find(';'));
    std::string lowered;
    for (char c : media) {
        if (c != ' ' && c != '\t') {
            lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return lowered == "application/json";
}

void do_post(O self) {
    if (bridge::str(self.attr("path")) != "/auth") {
        send_error(self, 404);
        return;
    }
    O headers = self.attr("headers");
    O origin = headers.attr("get")("origin");
    const std::string own = std::string("http://") + kAddress + ":" + std::to_string(kPort);
    if (!origin.is_none() && bridge::str(origin) != own) {
        send_error(self, 403, "Foreign origin");
        return;
    }
    if (!is_json(headers.attr("get")("content-type"))) {
        send_error(self, 415, "JSON expected");
        return;
    }
    O raw_length = headers.attr("get")("content-length");
    long length = 0;
    if (bridge::truthy(raw_length)) {
        try {
            length = py::cast<long>(bridge::builtin("int")(raw_length));
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_ValueError)) {
                throw;
            }
            send_error(self, 400, "Invalid Content-Length");
            return;
        }
    }
    if (length <= 0) {
        send_error(self, 400, "Empty Payload");
        return;
    }
    if (length > kMaxPayload) {
        send_error(self, 413, "Payload Too Large");
        return;
    }
    O body = self.attr("rfile").attr("read")(length);
    O parsed;
    try {
        parsed = bridge::import_attr("json", "loads")(body);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) {
            throw;
        }
        send_error(self, 400, "Invalid JSON");
        return;
    }
    O server = self.attr("server");
    O posted_state =
        py::isinstance<py::dict>(parsed) ? O(parsed.attr("get")("state")) : O(py::none());
    O expected = server.attr("state");
    if (!py::isinstance<py::str>(posted_state) || expected.is_none() ||
        !bridge::truthy(bridge::import_attr("hmac", "compare_digest")(
            posted_state.attr("encode")("utf-8"), expected.attr("encode")("utf-8")))) {
        send_error(self, 403, "Sign-in state missing or wrong");
        return;
    }
    O record;
    try {
        record = bridge::call(module().attr("AuthData"), py::tuple(), parsed);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        send_error(self, 400, "Invalid data: " + bridge::str(error.value()));
        return;
    }
    self.attr("send_response")(200);
    self.attr("end_headers")();
    self.attr("wfile").attr("write")(py::bytes("Authenticated."));
    server.attr("shutdown_after_auth")(record);
}

// --- the login thread ------------------------------------------------------------------------

O port_held_error() {
    return bridge::import_attr("builtins", "OSError")(
        bridge::import_attr("errno", "EADDRINUSE"),
        "Port " + std::to_string(kPort) +
            " is already in use. Please close any existing auth servers.");
}

void run_thread(O self) {
    O server = self.attr("httpd");
    O logger = module().attr("logger");
    try {
        try {
            server.attr("server_bind")();
            server.attr("server_activate")();
        } catch (py::error_already_set &error) {
            self.attr("bind_error") = error.value();
            self.attr("bound").attr("set")();
            throw;
        }
        self.attr("bound").attr("set")();
        while (bridge::truthy(server.attr("is_running"))) {
            server.attr("handle_request")();
        }
        server.attr("server_close")();
        O record = server.attr("auth_data");
        if (!record.is_none()) {
            record.attr("store")();
            module().attr("get_current_user").attr("cache_clear")();
        }
    } catch (py::error_already_set &error) {
        try {
            server.attr("server_close")();
        } catch (py::error_already_set &) {
        }
        if (error.matches(PyExc_OSError) &&
            py::object(error.value().attr("errno"))
                .equal(bridge::import_attr("errno", "EADDRINUSE"))) {
            logger.attr("error")("Port " + std::to_string(kPort) +
                                 " is already in use. Please close any existing auth servers.");
            return;
        }
        throw;
    }
}

O authenticate() {
    O mod = module();
    O user = mod.attr("get_current_user")();
    if (bridge::truthy(user)) {
        return user;
    }
    O thread = mod.attr("_authentication_thread");
    if (thread.is_none() || !bridge::truthy(thread.attr("is_alive")())) {
        thread = mod.attr("AuthenticationThread")();
        mod.attr("_authentication_thread") = thread;
        thread.attr("start")();
    }
    // The browser opens on our page only: once the server holds the port.
    if (!bridge::truthy(thread.attr("bound").attr("wait")(kBindWait)) ||
        !py::object(thread.attr("bind_error")).is_none()) {
        O error = thread.attr("bind_error");
        if (error.is_none()) {
            bridge::raise(PyExc_TimeoutError, "The login server did not bind port " +
                                                  std::to_string(kPort) + " within 2 seconds.");
        }
        O held = port_held_error();
        if (!O(error.attr("errno")).equal(held.attr("errno"))) {
            bridge::raise(PyExc_OSError, "The login server cannot bind port " +
                                             std::to_string(kPort) + ": " + bridge::str(error));
        }
        PyErr_SetObject(PyExc_OSError, py::tuple(held.attr("args")).ptr());
        throw py::error_already_set();
    }
    O url = py::str(mod.attr("AuthenticationThread").attr("URL")) + py::str("#state=") +
            thread.attr("httpd").attr("state");
    bridge::import_attr("webbrowser", "open_new")(url);
    return py::none();
}

void logout() {
    O mod = module();
    O path = mod.attr("STORE");
    if (bridge::truthy(path.attr("is_file")())) {
        path.attr("unlink")();
    }
    mod.attr("get_current_user").attr("cache_clear")();
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Sign-in through the local login page, and the stored login data.";
    bridge::import_names(m, "typing", {"Any", "Optional"});
    bridge::import_names(m, "pydantic", {"BaseModel", "Field"});
    bridge::import_names(m, "socketserver", {"TCPServer"});
    bridge::import_names(m, "http.server", {"BaseHTTPRequestHandler"});
    bridge::import_names(m, "threading", {"Thread"});
    m.attr("logger") = bridge::import_attr("logging", "getLogger")(kModule);
    m.attr("STORE") = bridge::import_attr("platformdirs", "user_data_path")(
                          "appname"_a = "tamrix_helmsy", "appauthor"_a = "tamrix")
                          .attr("joinpath")("session");
    m.attr("_authentication_thread") = py::none();

    ClassDef("AuthData")
        .bases("BaseModel")
        .doc("The user who signed in through the login page: the identity provider's tokens, "
             "the user's id and e-mail address; stored encrypted, read back with `load`.")
        .field("access_token", "str", bridge::eval_in(m, "Field(alias='accessToken')"))
        .field("uid", "str")
        .field("email", "str")
        .field("refresh_token", "Optional[str]",
               bridge::eval_in(m, "Field(default=None, alias='refreshToken')"))
        .field("display_name", "Optional[str]",
               bridge::eval_in(m, "Field(default=None, alias='displayName')"))
        .field("provider_id", "Optional[str]",
               bridge::eval_in(m, "Field(default=None, alias='providerId')"))
        .method(Function("store", "self")
                    .returns("None")
                    .doc("Write the record, encrypted, to the login file (owner-only).")
                    .impl(&store))
        .classmethod(Function("load", "cls")
                         .returns("Optional['AuthData']")
                         .doc("The stored record, or None when nobody is signed in.")
                         .impl(&load))
        .build(m);

    ClassDef("TamrixAuthServer")
        .bases("TCPServer")
        .doc("The login page's one-request-at-a-time HTTP server on the loopback interface; "
             "it stops after an accepted sign-in.")
        .method(Function("__init__", "self, *args, **kwargs")
                    .returns("None")
                    .impl([](O self, py::tuple args, py::dict kwargs) {
                        bridge::call(
                            bridge::import_attr("socketserver", "TCPServer").attr("__init__"),
                            py::make_tuple(self) + args, kwargs);
                        self.attr("is_running") = true;
                        self.attr("allow_reuse_address") = true;
                        self.attr("socket").attr("settimeout")(1.0);
                        self.attr("auth_data") = py::none();
                        self.attr("state") = bridge::import_attr("secrets", "token_urlsafe")(32);
                    }))
        .method(Function("shutdown_after_auth", "self, auth_data: Optional[AuthData]")
                    .returns("None")
                    .doc("Keep the accepted sign-in and end the serving loop after this request.")
                    .impl([](O self, O auth_data) {
                        self.attr("auth_data") = auth_data;
                        self.attr("is_running") = false;
                    }))
        .build(m);

    ClassDef("TamrixAuthRequestHandler")
        .bases("BaseHTTPRequestHandler")
        .doc("Serves the login page at '/' and takes the sign-in result posted to '/auth'.")
        .method(Function("do_GET", "self")
                    .returns("None")
                    .doc("Serve the login page at '/'; 404 for any other path.")
                    .impl(&do_get))
        .method(Function("do_POST", "self")
                    .returns("None")
                    .doc("Take the sign-in result posted to '/auth' with this sign-in's state.")
                    .impl(&do_post))
        .method(Function("log_request", "self, code: Any = '-', size: Any = '-'")
                    .returns("None")
                    .doc("Writes nothing: the server keeps no access log.")
                    .impl([](O, O, O) {}))
        .method(Function("log_error", "self, format: str, *args")
                    .returns("None")
                    .doc("Writes nothing: the server keeps no error log.")
                    .impl([](O, O, py::tuple) {}))
        .build(m);

    O url = py::str(std::string("http://") + kAddress + ":" + std::to_string(kPort) + "/");
    auto cls_ref = std::make_shared<O>();
    O thread_class =
        ClassDef("AuthenticationThread")
            .bases("Thread")
            .doc("The login server's thread: binds 127.0.0.1:6060, serves until a sign-in is "
                 "accepted or `stop` is called, then stores the sign-in.")
            .attr("PORT", py::int_(kPort))
            .attr("ADDRESS", py::str(kAddress))
            .attr("URL", url)
            .method(Function("__init__", "self").returns("None").impl([cls_ref](O self) {
                bridge::super_attr(*cls_ref, self, "__init__")("daemon"_a = true);
                self.attr("bound") = bridge::import_attr("threading", "Event")();
                self.attr("bind_error") = py::none();
                self.attr("httpd") = module().attr("TamrixAuthServer")(
                    py::make_tuple(kAddress, kPort), module().attr("TamrixAuthRequestHandler"),
                    "bind_and_activate"_a = false);
            }))
            .method(Function("run", "self")
                        .returns("None")
                        .doc("Bind, serve until the sign-in or `stop`, close the socket and "
                             "store the sign-in.")
                        .impl(&run_thread))
            .method(Function("stop", "self")
                        .returns("None")
                        .doc("End the serving loop within about a second; nothing is stored.")
                        .impl([](O self) { self.attr("httpd").attr("is_running") = false; }))
            .build(m);
    *cls_ref = thread_class;

    bridge::def(m, Function("authenticate")
                       .returns("Optional[AuthData]")
                       .doc("The signed-in user; else start the login server, open the login "
                            "page in the browser once the server holds its port, and return "
                            "None. Raises OSError naming the port when it is held.")
                       .impl(&authenticate));
    O current = Function("get_current_user")
                    .returns("Optional[AuthData]")
                    .doc("The signed-in user from the login file, or None; remembered until "
                         "`cache_clear`.")
                    .impl([]() { return module().attr("AuthData").attr("load")(); })
                    .build(m);
    m.attr("get_current_user") = bridge::lru_cache(current, py::none());
    bridge::def(m, Function("logout")
                       .returns("None")
                       .doc("Forget the stored sign-in: delete the login file and clear the "
                            "remembered user.")
                       .impl(&logout));
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::authenticate

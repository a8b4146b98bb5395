// Part of tamrix_helmsy.engine.daemons.request_handlers.handlers: the handlers of the
// language-model settings, the support information and the sign-in actions.
//
// A settings request is checked whole before anything is written, so a bad one changes nothing;
// the `.env` file stays its owner's alone after every write, and no key text reaches a line or a
// reply. The sign-in actions answer `authenticated` with the user, or with `user` null and a
// console line when the sign-in cannot go on (the stored login cannot be read, the login port is
// held).
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/daemons/request_handlers/handlers_settings_internal.hpp"

namespace tamrix_helmsy::engine::daemons::request_handlers::handlers {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
using O = py::object;

namespace {

O daemon_util(const char *name) {
    return bridge::import_attr("tamrix_helmsy.engine.daemons.utils", name);
}

void say(const std::string &text) { daemon_util("output")(py::str(text)); }

constexpr const char *kKeyNames[] = {"OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY",
                                     "AGENT_API_KEY"};

// The agent providers whose cached agents were built from the old settings.
constexpr const char *kProviders[][2] = {
    {"tamrix_helmsy.agent.implementations.pydantic_agent", "PydanticCodeFixAgentProvider"},
    {"tamrix_helmsy.agent.implementations.code_reconciliation_agents",
     "PydanticCodeReconciliationAgentProvider"},
    {"tamrix_helmsy.agent.implementations.pydantic_documentation_agents",
     "PydanticDocumentationAgentProvider"},
    {"tamrix_helmsy.agent.providers.providers", "CodeAssessmentProvider"},
};

void reset_providers() {
    for (const auto &provider : kProviders) {
        bridge::import_attr(provider[0], provider[1]).attr("reset")();
    }
}

// The reason a settings request cannot be taken, or "" when it can.
std::string refusal(O request) {
    if (!py::isinstance<py::dict>(request)) {
        return "the request is not a JSON object";
    }
    for (const char *field : {"enableLLMIntegration", "apiKey", "provider"}) {
        if (!request.contains(field)) {
            return std::string("the field '") + field + "' is missing";
        }
    }
    for (const char *field : {"apiKey", "provider"}) {
        if (!py::isinstance<py::str>(request[py::str(field)])) {
            return std::string("the field '") + field + "' must be a string";
        }
    }
    return "";
}

void keep_private(O path) { bridge::import_module("os").attr("chmod")(path, 0600); }

void handle_update_llm_config(O request) {
    const std::string refused = refusal(request);
    if (!refused.empty()) {
        say("LLM settings not changed: " + refused + ".");
        return;
    }
    O path = daemon_util("get_or_create_dotenv")();
    O dotenv = bridge::import_module("dotenv");
    O environ = bridge::import_module("os").attr("environ");
    const bool enabled = bridge::truthy(request[py::str("enableLLMIntegration")]);
    dotenv.attr("set_key")(path, "TAMRIX_LLM_ENABLED", enabled ? "1" : "0");
    keep_private(path);
    O api_key = request[py::str("apiKey")];
    O provider = request[py::str("provider")];
    O entries = dotenv.attr("dotenv_values")(path);
    for (const char *name : kKeyNames) {
        if (entries.contains(name)) {
            dotenv.attr("unset_key")(path, name);
            keep_private(path);
        }
        environ.attr("pop")(name, py::none());
    }
    const std::string chosen = bridge::str(provider);
    std::string key_name;
    if (chosen == "openai") {
        key_name = "OPENAI_API_KEY";
    } else if (chosen == "google") {
        key_name = "GOOGLE_API_KEY";
    } else if (chosen == "anthropic") {
        key_name = "ANTHROPIC_API_KEY";
    }
    if (key_name.empty()) {
        say("No LLM key stored: unknown provider " + bridge::repr(provider) +
            " (openai, google or anthropic).");
    } else {
        dotenv.attr("set_key")(path, key_name, api_key);
        keep_private(path);
    }
    say("LLM Key saved in: " + bridge::str(path));
    dotenv.attr("load_dotenv")(path, "override"_a = true);
    reset_providers();
}

O version_of(const char *distribution) {
    try {
        return bridge::import_attr("importlib.metadata", "version")(distribution);
    } catch (py::error_already_set &error) {
        if (!error.matches(bridge::import_attr("importlib.metadata", "PackageNotFoundError"))) {
            throw;
        }
        return py::none();
    }
}

void handle_support_info(O publisher) {
    O sys = bridge::import_module("sys");
    O version = version_of("tamrix_helmsy");
    const bool venv = !O(sys.attr("prefix")).equal(sys.attr("base_prefix"));
    std::string text = "Platform: " + bridge::str(bridge::import_attr("platform", "uname")()) +
                       "\n" + "Python Executable: " + bridge::str(sys.attr("executable")) + "\n" +
                       "Python Version: " + bridge::str(sys.attr("version")) + "\n" +
                       "Current Env: " + bridge::str(sys.attr("prefix")) + "\n" +
                       "In VEnv?: " + (venv ? "True" : "False") + "\n" + "Tamrix Version: " +
                       (version.is_none() ? "tamrix_helmsy not found" : bridge::str(version)) +
                       "\n" + "User ID: " +
                       bridge::str(bridge::import_attr("tamrix_helmsy.engine.telemetry.utils",
                                                       "get_anonymous_user_id")()) +
                       "\n";
    O jupyter = version_of("jupyterlab");
    if (!jupyter.is_none()) {
        text += "Jupyter Version: " + bridge::str(jupyter);
    }
    daemon_util("publish_json")(py::dict("type"_a = "getSupportInfo", "supportText"_a = text),
                                publisher);
}

// --- sign-in -------------------------------------------------------------------------------------

O auth(const char *name) { return bridge::import_attr("tamrix_helmsy.authenticate", name); }

void publish_user(O user, O publisher) {
    O dumped = user.is_none() ? O(py::none()) : O(user.attr("model_dump")());
    daemon_util("publish_json")(py::dict("type"_a = "authenticated", "user"_a = dumped), publisher);
}

// Runs `step`; a failure of the ordinary kind becomes a console line, and the result None.
template <class Step> O or_line(const char *what, Step &&step) {
    try {
        return step();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        say(std::string(what) + ": " + bridge::str(error.value()));
        return py::none();
    }
}

void handle_authenticate(O context) {
    bool failed = false;
    O user = or_line("Sign-in failed", [&]() -> O {
        failed = true;
        O found = auth("authenticate")();
        failed = false;
        return found;
    });
    O publisher = context.attr("publisher");
    if (bridge::truthy(user) || failed) {
        publish_user(bridge::truthy(user) ? user : O(py::none()), publisher);
        return;
    }
    auto self = std::make_shared<O>();
    O callback =
        Function("await_user_login", "context")
            .doc("Publish the signed-in user once the sign-in has been stored; runs "
                 "after every poll until then.")
            .impl([self](O ctx) {
                bool failed_now = false;
                O found = or_line("Reading the sign-in failed", [&]() -> O {
                    failed_now = true;
                    O current = auth("get_current_user")();
                    failed_now = false;
                    return current;
                });
                if (!bridge::truthy(found) && !failed_now) {
                    return;
                }
                ctx.attr("remove_polling_callback")(*self);
                publish_user(bridge::truthy(found) ? found : O(py::none()), ctx.attr("publisher"));
            })
            .build(bridge::import_module("tamrix_helmsy.engine.daemons.request_handlers.handlers"));
    *self = callback;
    context.attr("add_polling_callback")(callback);
}

void handle_get_authentication_status(O publisher) {
    O user = or_line("Reading the sign-in failed", [] { return O(auth("get_current_user")()); });
    publish_user(user, publisher);
}

void handle_logout(O publisher) {
    or_line("Sign-out failed", [] { return O(auth("logout")()); });
    publish_user(py::none(), publisher);
}

} // namespace

void init_settings_and_login(bridge::Module &m) {
    bridge::def(m, Function("handle_update_llm_config", "action_json: Dict[str, Any]")
                       .returns("None")
                       .doc("Store the language-model switch and one provider's key in the .env "
                            "file and the environment, and reset the agent providers; a request "
                            "lacking a field changes nothing")
                       .impl(&handle_update_llm_config));
    bridge::def(m, Function("handle_support_info", "publisher_socket: Any")
                       .returns("None")
                       .doc("Publish a plain-text description of the daemon's environment")
                       .impl(&handle_support_info));
    bridge::def(m, Function("handle_authenticate", "context: Any")
                       .returns("None")
                       .doc("Publish the signed-in user, or start the browser sign-in and publish "
                            "the user once it completes")
                       .impl(&handle_authenticate));
    bridge::def(m, Function("handle_get_authentication_status", "publisher_socket: Any")
                       .returns("None")
                       .doc("Publish the signed-in user, or null")
                       .impl(&handle_get_authentication_status));
    bridge::def(m, Function("handle_logout", "publisher_socket: Any")
                       .returns("None")
                       .doc("Forget the stored sign-in and publish that nobody is signed in")
                       .impl(&handle_logout));
    py::list exports(m.attr("__all__"));
    for (const char *name :
         {"handle_update_llm_config", "handle_support_info", "handle_authenticate",
          "handle_get_authentication_status", "handle_logout"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

} // namespace tamrix_helmsy::engine::daemons::request_handlers::handlers

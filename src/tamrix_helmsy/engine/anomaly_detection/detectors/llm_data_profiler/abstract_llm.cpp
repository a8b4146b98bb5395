// tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm: the language
// model that judges mined rules. `LLM` is the interface; three models reach a service through
// LangChain's adapters (a local Ollama server, OpenAI, Google's generative-AI service), and
// `LLMProvider` keeps the one model of the process, chosen from the adapters present and the keys
// in the environment.
//
// Which adapters can be used is found once, when this module loads, by importing them: the three
// flags never change afterwards. The adapter classes are looked up in this module's namespace
// when a model is built, so a missing adapter fails there like any other load failure.
//
// The provider asks the shared language-model switch first: rule descriptions carry the user's
// column names, ranges and categories, and a "false" or "no" in TAMRIX_LLM_ENABLED must keep
// them on the machine. API keys go to the adapter only; no message of this module shows one.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/llm_switch_internal.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors::llm_data_profiler::abstract_llm {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm";

py::handle module_;

O logger() { return bridge::import_attr("logging", "getLogger")(kModule); }

void info(O log, const std::string &text) { log.attr("info")(text); }

// `from module import name` into this module's namespace; false when the import fails with
// ImportError (a missing package included). Any other error stops the module from loading.
bool import_into(bridge::Module &m, const char *module, const char *name) {
    try {
        O value = bridge::import_module("importlib").attr("import_module")(module).attr(name);
        m.attr(name) = value;
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return false;
    }
}

bool flag(const char *name) { return bridge::truthy(module_.attr(name)); }

O adapter(const char *name) { return module_.attr(name); }

bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// The error's text with the key, should a client ever echo it, blanked out.
std::string without_secret(py::error_already_set &e, O holder, const char *field) {
    std::string text = bridge::str(e.value());
    try {
        O secret = holder.attr(field);
        if (!secret.is_none() &&
            bridge::truthy(bridge::builtin("hasattr")(secret, "get_secret_value"))) {
            const std::string key = bridge::str(secret.attr("get_secret_value")());
            if (!key.empty()) {
                for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
                    text.replace(at, key.size(), "**********");
                }
            }
        }
    } catch (py::error_already_set &) {
    }
    return text;
}

std::string quoted_name(const char *prefix, O model) {
    return std::string(prefix) + "\"" + bridge::str(model) + "\")";
}

// --- the models ---------------------------------------------------------------------------------

void ollama_init(O self, O model_name) {
    O log = logger();
    self.attr("logger") = log;
    try {
        info(log, "Loading Ollama model '" + bridge::str(model_name) + "'...");
        self.attr("model_name") = model_name;
        self.attr("model") = adapter("OllamaLLM")("model"_a = model_name);
        info(log, "Ollama model loaded successfully.");
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        bridge::raise_from(module_.attr("LLMLoadingError"), "Error loading Ollama model.",
                           e.value());
    }
}

O ollama_send(O self, O prompt) {
    try {
        return self.attr("model").attr("invoke")(prompt);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        bridge::raise_from(PyExc_ValueError, "Error during Ollama prompt generation.", e.value());
    }
}

void openai_init(O self, O api_key, O model, O temperature) {
    O log = logger();
    self.attr("logger") = log;
    info(log,
         "Loading ChatGPT4o model '" + bridge::str(model) + "' using LangChain's ChatOpenAI...");
    if (!flag("langchain_chat_openai_present")) {
        bridge::raise(PyExc_ImportError, "LangChain's ChatOpenAI integration is not installed.");
    }
    self.attr("model") = model;
    try {
        self.attr("chat_model") = adapter("ChatOpenAI")(
            "model"_a = model, "temperature"_a = temperature, "api_key"_a = api_key);
        info(log, "ChatGPT4o model (via ChatOpenAI) loaded successfully.");
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        bridge::raise_from(PyExc_ValueError, "Error loading ChatGPT4o model", e.value());
    }
}

void google_init(O self, O api_key, O model, O temperature) {
    O log = logger();
    self.attr("logger") = log;
    info(log, "Loading Google GenAI model '" + bridge::str(model) +
                  "' using LangChain's ChatGoogleGenerativeAI..");
    if (!flag("langchain_chat_google_present")) {
        bridge::raise(PyExc_ImportError,
                      "LangChain's ChatGoogleGenerativeAI integration is not installed.");
    }
    self.attr("model") = model;
    try {
        self.attr("chat_model") = adapter("ChatGoogleGenerativeAI")(
            "model"_a = model, "temperature"_a = temperature, "max_tokens"_a = py::none(),
            "max_retries"_a = 2, "google_api_key"_a = api_key);
        info(log, bridge::str(model) + " model (via ChatGoogleGenerativeAI) loaded successfully.");
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        bridge::raise_from(
            PyExc_ValueError,
            "Error loading ChatGoogleGenerativeAI model '" + bridge::str(model) + "'", e.value());
    }
}

// One user message out, the reply's text back, trimmed.
O chat(O self, O prompt) {
    O message = adapter("HumanMessage")("content"_a = prompt);
    py::list messages;
    messages.append(message);
    return self.attr("chat_model").attr("invoke")(messages).attr("content").attr("strip")();
}

O openai_send(O self, O prompt) {
    try {
        return chat(self, prompt);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        O chat_model = bridge::builtin("getattr")(self, "chat_model", py::none());
        bridge::raise_from(PyExc_ValueError,
                           "Error during ChatGPT4o prompt generation: " +
                               without_secret(e, chat_model, "openai_api_key"),
                           e.value());
    }
}

O google_send(O self, O prompt) {
    try {
        return chat(self, prompt);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) {
            throw;
        }
        bridge::raise_from(PyExc_ValueError,
                           "Error during ChatGoogleGenerativeAI " +
                               bridge::str(self.attr("model")) + " prompt generation",
                           e.value());
    }
}

// --- the provider -------------------------------------------------------------------------------

O key(const char *variable) {
    O value = bridge::import_attr("os", "environ").attr("get")(variable);
    return (value.is_none() || !bridge::truthy(value)) ? O(py::none()) : value;
}

O get_instance(O cls) {
    if (!llm_enabled()) {
        return py::none();
    }
    O cached = cls.attr("_instance");
    if (!cached.is_none()) {
        return cached;
    }
    if (flag("langchain_chat_openai_present") && !key("OPENAI_API_KEY").is_none()) {
        cls.attr("_instance") =
            module_.attr("ChatGPT4oLLM")("openai_api_key"_a = key("OPENAI_API_KEY"));
    } else if (flag("langchain_chat_google_present") && !key("GOOGLE_API_KEY").is_none()) {
        cls.attr("_instance") =
            module_.attr("GoogleLLM")("google_api_key"_a = key("GOOGLE_API_KEY"));
    } else if (flag("langchain_chat_ollama_present")) {
        cls.attr("_instance") = module_.attr("LocalOllama")();
    }
    return cls.attr("_instance");
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The language models that judge mined rules, and their provider";
    module_ = m;
    bridge::import_names(m, "abc", {"ABC", "abstractmethod"});
    bridge::import_names(m, "typing", {"ClassVar", "Optional"});

    // Availability of each adapter, fixed now.
    m.attr("langchain_chat_ollama_present") =
        py::bool_(import_into(m, "langchain_ollama.llms", "OllamaLLM"));
    const bool core = import_into(m, "langchain_core.messages", "HumanMessage");
    m.attr("langchain_chat_openai_present") =
        py::bool_(core && import_into(m, "langchain_openai", "ChatOpenAI"));
    m.attr("langchain_chat_google_present") =
        py::bool_(core && import_into(m, "langchain_google_genai", "ChatGoogleGenerativeAI"));

    ClassDef("LLMLoadingError")
        .bases("Exception")
        .doc("A language model could not be loaded.")
        .build(m);

    ClassDef("LLM")
        .bases("ABC")
        .doc("A language model that answers one prompt at a time.")
        .abstractmethod(Function("send_prompt", "self, prompt: str")
                            .returns("str")
                            .doc("Send the prompt to the language model and return its reply.")
                            .impl([](O, O) {}))
        .abstractproperty(Function("name", "self")
                              .returns("str")
                              .doc("A human-readable name of the model.")
                              .impl([](O) {}))
        .build(m);

    O annotations = py::dict();
    annotations["_instance"] = py::str("ClassVar[Optional[LLM]]");
    ClassDef("LLMProvider")
        .doc("The process's language model: none while language models are switched off "
             "(TAMRIX_LLM_ENABLED), otherwise built once, for OpenAI, Google or a local Ollama "
             "server, from the adapters installed and the keys set.")
        .attr("__annotations__", annotations)
        .attr("_instance", py::none())
        .classmethod(Function("get_instance", "cls")
                         .returns("Optional[LLM]")
                         .doc("The process's language model, built on first need; None while "
                              "language models are off or none can be built.")
                         .impl(&get_instance))
        .classmethod(Function("reset", "cls")
                         .returns("None")
                         .doc("Drop the cached model, so the next get_instance builds one from the "
                              "environment of that moment.")
                         .impl([](O cls) { cls.attr("_instance") = py::none(); }))
        .build(m);

    ClassDef("LocalOllama")
        .bases("LLM")
        .doc("A model served by a local Ollama server, through LangChain's OllamaLLM.")
        .method(Function("__init__", "self, model_name: str = 'llama3.1'")
                    .doc("Build the adapter for the Ollama model model_name; raises "
                         "LLMLoadingError when it cannot be built.")
                    .impl(&ollama_init))
        .method(Function("send_prompt", "self, prompt: str").returns("str").impl(&ollama_send))
        .property(Function("name", "self").returns("str").impl([](O self) {
            return py::str(quoted_name("Local Ollama running (", self.attr("model_name")));
        }))
        .build(m);

    ClassDef("ChatGPT4oLLM")
        .bases("LLM")
        .doc("An OpenAI chat model, through LangChain's ChatOpenAI.")
        .method(Function("__init__", "self, openai_api_key: str, model: str = 'gpt-4o', "
                                     "temperature: float = 0.0")
                    .doc("Build the chat adapter for the OpenAI model with the given key.")
                    .impl(&openai_init))
        .method(Function("send_prompt", "self, prompt: str").returns("str").impl(&openai_send))
        .property(Function("name", "self").returns("str").impl([](O self) {
            return py::str(quoted_name("ChatGPT4o running (", self.attr("model")));
        }))
        .build(m);

    ClassDef("GoogleLLM")
        .bases("LLM")
        .doc("A Google generative-AI chat model, through LangChain's ChatGoogleGenerativeAI.")
        .method(Function("__init__", "self, google_api_key: str, "
                                     "model: str = 'gemini-2.0-flash-001', "
                                     "temperature: float = 0.0")
                    .doc("Build the chat adapter for the Google model with the given key.")
                    .impl(&google_init))
        .method(Function("send_prompt", "self, prompt: str").returns("str").impl(&google_send))
        .property(Function("name", "self").returns("str").impl([](O self) {
            return py::str(quoted_name("ChatGoogleGenerativeAI running (", self.attr("model")));
        }))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors::llm_data_profiler::abstract_llm

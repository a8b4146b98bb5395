#include "bridge/docs.hpp"

#include "bridge/py.hpp"

namespace bridge {

namespace {

// `text` broken into lines of at most `width` characters, each after `indent`.
std::string wrapped(const std::string &text, const std::string &indent, std::size_t width = 88) {
    std::string out;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
            out += indent + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    if (!line.empty()) {
        out += indent + line + "\n";
    }
    return out;
}

} // namespace

void document(py::handle fn, const std::string &summary, const Describe &describe,
              const std::string &returns) {
    py::object inspect = import_module("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    // A one-line summary is wrapped like the descriptions; one laid out by its author is kept.
    std::string doc =
        summary.find('\n') == std::string::npos ? wrapped(summary, "") : summary + "\n";
    doc += "\nParameters\n----------\n";
    bool first = true;
    for (py::handle p : inspect.attr("signature")(fn).attr("parameters").attr("values")()) {
        const std::string name = str(p.attr("name"));
        if (first && (name == "self" || name == "cls")) {
            first = false;
            continue;
        }
        first = false;
        py::object kind = p.attr("kind");
        const std::string marker = kind.equal(parameter.attr("VAR_POSITIONAL")) ? "*"
                                   : kind.equal(parameter.attr("VAR_KEYWORD"))  ? "**"
                                                                                : "";
        py::object annotation = p.attr("annotation");
        std::string type = annotation.is(empty) ? ""
                           : py::isinstance<py::str>(annotation)
                               ? str(annotation)
                               : str(inspect.attr("formatannotation")(annotation));
        if (!py::object(p.attr("default")).is(empty)) {
            type += type.empty() ? "optional" : ", optional";
        }
        doc += marker + name + (type.empty() ? "" : " : " + type) + "\n";
        const std::string text = describe(name);
        if (!text.empty()) {
            doc += wrapped(text, "    ");
        }
    }
    doc += "\nReturns\n-------\n" + returns;
    py::object target = py::reinterpret_borrow<py::object>(fn);
    while (!target.is_none()) {
        target.attr("__doc__") = doc;
        target = py::getattr(target, "__wrapped__", py::none());
    }
}

void share_docs(py::handle cls, py::handle from) {
    py::object property = builtin("property");
    py::object classmethod = builtin("classmethod");
    py::object staticmethod = builtin("staticmethod");
    for (auto item : py::dict(cls.attr("__dict__"))) {
        const std::string name = str(item.first);
        if (name.empty() || name[0] == '_' || !py::hasattr(from, name.c_str())) {
            continue;
        }
        py::object member = py::reinterpret_borrow<py::object>(item.second);
        if (py::isinstance(member, classmethod) || py::isinstance(member, staticmethod)) {
            member = member.attr("__func__");
        }
        // Functions, properties and wrapped functions (a memo such as lru_cache) take the text.
        if (PyType_Check(member.ptr()) ||
            (!py::isinstance(member, property) && !PyCallable_Check(member.ptr()))) {
            continue;
        }
        py::object own = member.attr("__doc__");
        if (!own.is_none() && truthy(own)) {
            continue;
        }
        py::object theirs = py::getattr(py::dict(from.attr("__dict__")).attr("get")(item.first),
                                        "__doc__", py::none());
        if (!theirs.is_none()) {
            member.attr("__doc__") = theirs;
        }
    }
}

} // namespace bridge

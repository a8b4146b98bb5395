// The members the pandas and the Spark embeddings datasets answer alike: the back end, the
// checksum their own frame hash gives, the id made from it, the name and the item column.
#pragma once

#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::embeddings {

namespace py = pybind11;

using Checksum = py::str (*)(py::dict, py::object);

// Adds "backend" (EmbeddingsDatasetBackend.<backend>), "checksum", "id", "name" (read from the
// class's own `name_attr`) and "item_identifier" to `cls`; `g` is the module's namespace.
inline bridge::ClassDef &add_identity(bridge::ClassDef &cls, py::dict g, const char *backend,
                                      const std::string &checksum_doc, Checksum checksum,
                                      const char *name_attr) {
    using bridge::Function;
    std::string member = backend;
    std::string name = name_attr;
    return cls
        .property(Function("backend", "self")
                      .returns("EmbeddingsDatasetBackend")
                      .doc("EmbeddingsDatasetBackend." + member + ".")
                      .impl([g, member](py::object) -> py::object {
                          return g["EmbeddingsDatasetBackend"].attr(member.c_str());
                      }))
        .property(Function("checksum", "self")
                      .returns("str")
                      .doc(checksum_doc)
                      .impl([g, checksum](py::object self) { return checksum(g, self); }))
        .property(Function("id", "self")
                      .returns("str")
                      .doc("\"dataset_\" followed by the first eight characters of the checksum.")
                      .impl([g, checksum](py::object self) {
                          return py::str("dataset_" + bridge::str(checksum(g, self)).substr(0, 8));
                      }))
        .property(
            Function("name", "self")
                .returns("str")
                .doc("The dataset's name (\"anonymous\" when none was given).")
                .impl([name](py::object self) -> py::object { return self.attr(name.c_str()); }))
        .property(Function("item_identifier", "self")
                      .returns("str")
                      .doc("The name of the item column.")
                      .impl([](py::object self) -> py::object { return self.attr("_item_id"); }));
}

} // namespace tamrix_helmsy::core::datasets::embeddings

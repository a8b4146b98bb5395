// The abstract dataset contracts (recommender, embeddings) as tables of members: each row an
// abstract property (no parameters) or an abstract method, with its result annotation and
// docstring. Every body is empty, so a member reached through super() gives None.
#pragma once

#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets {

namespace py = pybind11;

struct AbstractMember {
    const char *name;
    const char *params; // empty: a property
    const char *returns;
    const char *doc;
};

inline bridge::ClassDef &add_abstract_members(bridge::ClassDef &cls,
                                              const std::vector<AbstractMember> &members) {
    for (const AbstractMember &member : members) {
        const bool is_property = std::string(member.params).empty();
        bridge::Function fn(member.name, is_property ? "self" : member.params);
        fn.impl_object(bridge::native([](py::args) { return py::none(); }))
            .returns(member.returns)
            .doc(member.doc);
        if (is_property) {
            cls.abstractproperty(fn);
        } else {
            cls.abstractmethod(fn);
        }
    }
    return cls;
}

} // namespace tamrix_helmsy::core::datasets

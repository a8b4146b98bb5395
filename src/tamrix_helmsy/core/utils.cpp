// tamrix_helmsy.core.utils: the library's small stateless utilities: guarded correlation
// coefficients, the column-kind guess and the row split (one implementation with the dataset
// utilities'), the selection of the most biased groups, package-data folders, sample data and
// object files.
#include <algorithm>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/utils_internal.hpp"

namespace tamrix_helmsy::core::utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr const char *kSampleDataPathDoc =
    "Return the folder in which the sample data lives\n"
    "\n"
    "    The folder is resolved from this module's location, so it works the same from an\n"
    "    installed package and from a build tree; see importlib.resources for the general\n"
    "    mechanism: https://docs.python.org/3/library/importlib.resources.html\n"
    "    ";

constexpr const char *kLoadSampleDoc =
    "Load example data from the sample data folder\n"
    "\n"
    "    If it's a csv or pkl file, we will process it first and return the original\n"
    "    object or pandas dataframe if csv.\n"
    "\n"
    "    :param filename: Name of the file to import - only needs the file name, not the full "
    "path.\n"
    "    :returns: The item loaded from disk\n"
    "    ";

constexpr const char *kGuessDoc =
    "\n"
    "    Function attempts to guess which columns have categorical data and which    ones have "
    "continuous data\n"
    "\n"
    "    :param data: input data\n"
    "    :type data: numpy array or pandas Dataframe\n"
    "    :param names_col: a list of all the column names in data\n"
    "    :type names_col: numpy array of strings\n"
    "    :return: A tuple of Numpy arrays. The first array has column names\n"
    "        that we assume are categorical features. The second array has column\n"
    "        names that we assume are continuous features.\n"
    "\n"
    "    test to implemnet: there is no column name that is not categorized as\n"
    "    continuous or categorical\n"
    "\n"
    "    ";

constexpr const char *kSplitDoc =
    "\n"
    "    Split a dataset into train/test pairs\n"
    "\n"
    "    :param df: data to split\n"
    "    :type df: numpy array\n"
    "    :param splits: size of training, size of validation, size of testing data\n"
    "    :type df: list\n"
    "    :return: if the size of the validation datset is 0, it will\n"
    "        return the last row of the dataframe as a Series\n"
    "        for the validation dataset\n"
    "\n"
    "    ";

constexpr const char *kFlagDoc =
    "\n"
    "    metric_group: dictionary, with the key is the segment label or     group identifier "
    "while value is:\n"
    "    100 * (result_privileged_group - result_unprivileged_group)\n"
    "\n"
    "    ";

// NumPy's correlation coefficient of x and y, or 0.0 where it is undefined (a side with fewer
// than two distinct values, a NaN coefficient); `absolute` takes its absolute value.
py::object guarded_corrcoef(py::object x, py::object y, bool absolute) {
    py::object np = bridge::import_module("numpy");
    for (py::object side : {x, y}) {
        if (py::len(np.attr("unique")(side)) < 2) {
            return py::float_(0.0);
        }
    }
    py::object coefficient = np.attr("corrcoef")(x, y)[py::make_tuple(0, 1)];
    if (bridge::truthy(np.attr("isnan")(coefficient))) {
        return py::float_(0.0);
    }
    return absolute ? bridge::builtin("abs")(coefficient) : coefficient;
}

// Runs `body(file)` with `file` open and closes it on every way out.
template <class Body> py::object with_open(py::object file, Body body) {
    py::object result;
    try {
        result = body(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

// `a / b` with the host's operator rules (a text folder fails with the usual type error).
py::object join(py::handle a, py::handle b) {
    return bridge::import_attr("operator", "truediv")(a, b);
}

} // namespace

void init(bridge::Module &m) {
    bridge::import_module_as(m, "pickle");
    bridge::import_names(m, "pathlib", {"Path"});
    bridge::import_names(m, "typing", {"Any"});
    // The data libraries are named here but load on first use: the database layer reads this
    // module for its folders.
    bridge::lazy_exports(m, {{"pandas", "pandas:"},
                             {"np", "numpy:"},
                             {"pd", "pandas:"},
                             {"train_test_split", "sklearn.model_selection"}});
    py::object path_cls = m.attr("Path");

    bridge::def(m,
                Function("abscorrcoef", "x, y")
                    .impl([](py::object x, py::object y) { return guarded_corrcoef(x, y, true); })
                    .doc("The absolute Pearson correlation coefficient of `x` and `y`; 0.0 where "
                         "it is undefined (a constant, empty or NaN-holding input)."));
    bridge::def(m,
                Function("safecorrcoef", "x, y")
                    .impl([](py::object x, py::object y) { return guarded_corrcoef(x, y, false); })
                    .doc("The Pearson correlation coefficient of `x` and `y`; 0.0 where it is "
                         "undefined (a constant, empty or NaN-holding input)."));
    bridge::def(m, Function("guess_cont_cat_col", "data=None, names_col=None")
                       .doc(kGuessDoc)
                       .impl(&datasets::utils::guess_cont_cat_col));
    bridge::def(m, Function("split_dataset", "df, splits, random_seed")
                       .doc(kSplitDoc)
                       .impl(&datasets::utils::split_dataset));
    bridge::def(m, Function("save_obj", "obj, name, path")
                       .doc("Pickle `obj` to the file named `path` + `name` + '.pkl' (`path` is a "
                            "text prefix); returns None.")
                       .impl([](py::object obj, py::object name, py::object path) {
                           py::object target = path + name + py::str(".pkl");
                           py::object file = bridge::builtin("open")(target, "wb");
                           with_open(file, [&](py::object f) {
                               bridge::import_attr("pickle", "dump")(obj, f, "protocol"_a = 4);
                               return py::object(py::none());
                           });
                       }));

    bridge::def(m, Function("load_obj", "name, path")
                       .impl([](py::object name, py::object path) {
                           py::object target = join(path, name + py::str(".pkl"));
                           py::object file = bridge::builtin("open")(target, "rb");
                           return with_open(file, [](py::object f) {
                               return bridge::import_attr("pickle", "load")(f);
                           });
                       })
                       .doc("Unpickle and return the object of the file `name` + '.pkl' in the "
                            "folder `path` (a Path)."));

    bridge::def(
        m, Function("flag_biased_groups", "metric_group, cutoff")
               .doc(kFlagDoc)
               .impl([](py::object metric_group, py::object cutoff) {
                   py::object isnan = bridge::import_attr("numpy", "isnan");
                   py::dict kept;
                   for (auto item : metric_group.attr("items")()) {
                       py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                       if (!bridge::truthy(isnan(pair[1]))) {
                           kept[pair[0]] = pair[1];
                       }
                   }
                   // int() truncates towards zero; a negative share flags nothing.
                   const long size = std::max(
                       0L, bridge::builtin("int")(py::int_(py::len(kept)) * cutoff).cast<long>());
                   // A stable sort, highest value first: equal values keep the mapping's order.
                   py::list ranked = bridge::builtin("sorted")(kept, "key"_a = kept.attr("get"),
                                                               "reverse"_a = true);
                   py::list flagged;
                   for (long i = 0; i < size && i < static_cast<long>(ranked.size()); ++i) {
                       py::object label = ranked[static_cast<std::size_t>(i)];
                       if (bridge::compare(kept[label], py::int_(0), Py_GT)) {
                           flagged.append(label);
                       }
                   }
                   return flagged;
               }));

    bridge::def(m, Function("_get_sample_data_path", "folder_name='sample_data'")
                       .returns("Path")
                       .doc(kSampleDataPathDoc)
                       .impl([m, path_cls](py::object folder_name) {
                           py::object src = path_cls(m.attr("__file__"));
                           py::object parent = src.attr("parent");
                           if (bridge::str(src.attr("name")).ends_with(".py")) {
                               return join(parent, folder_name);
                           }
                           return join(join(parent, py::str("tamrix_helmsy")), folder_name);
                       }));

    bridge::def(m, Function("load_sample", "filename: str")
                       .returns("Any")
                       .doc(kLoadSampleDoc)
                       .impl([m](py::object filename) {
                           py::object folder = m.attr("_get_sample_data_path")();
                           // The probe is a real local function sharing the call's name and folder.
                           py::object exists = Function("exists", "extension")
                                                   .impl([folder, filename](py::object extension) {
                                                       py::object name =
                                                           filename + py::str(".") + extension;
                                                       return join(folder, name).attr("exists")();
                                                   })
                                                   .build(m, "load_sample.<locals>.");
                           py::object name = filename;
                           if (exists("pkl").cast<bool>()) {
                               name = filename + py::str(".pkl");
                           } else if (exists("csv").cast<bool>()) {
                               name = filename + py::str(".csv");
                           }
                           py::object file = join(folder, name).attr("open")("rb");
                           const std::string text = bridge::str(name);
                           return with_open(file, [&](py::object f) -> py::object {
                               if (text.ends_with(".pkl")) {
                                   return bridge::import_attr("pickle", "load")(f);
                               }
                               if (text.ends_with(".csv")) {
                                   return bridge::import_attr("pandas", "read_csv")(f);
                               }
                               return f;
                           });
                       }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::utils

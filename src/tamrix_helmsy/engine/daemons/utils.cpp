// tamrix_helmsy.engine.daemons.utils: what the daemon's start-up, loop and handlers share: the
// daemon context, publishing replies and console lines, reading and scanning a file inside the
// project's workspace, recommendations, test and root-cause runs, the `.env` file and the two
// reports to the dashboard.
//
// The engine services the context builds (scanner, recommender repository, root-cause
// recommender, test runner, test log) are imported when first used, so a daemon that only
// answers pings never loads them.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/daemons/daemon_io_internal.hpp"
#include "tamrix_helmsy/engine/daemons/test_batch_internal.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace tamrix_helmsy::engine::daemons {

namespace py = pybind11;
using namespace pybind11::literals;

// --- what start-up keeps from the user's code ----------------------------------------------------

namespace io {

namespace {

struct Captured {
    py::object console;  // text stream on a duplicate of standard output
    py::object out, err; // sys.stdout and sys.stderr as start-up found them
    int out_fd = -1, err_fd = -1;
    py::object encoder, decoder, detect_encoding;
    py::object sigint; // the SIGINT disposition after start-up
    pid_t pid = 0;
    int status_fd = -1; // the supervisor's status pipe, -1 when unsupervised
};

// Never destroyed: it lives as long as the daemon process.
Captured *held = nullptr;

int fileno_of(py::handle stream) {
    try {
        return py::reinterpret_borrow<py::object>(stream).attr("fileno")().cast<int>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return -1;
    }
}

// A new text stream over the file descriptor, writing as `like` does; the descriptor stays
// open when the stream is closed.
py::object stream_on(int fd, py::handle like) {
    py::object model = py::reinterpret_borrow<py::object>(like);
    return bridge::builtin("open")(fd, "w", "encoding"_a = model.attr("encoding"),
                                   "errors"_a = "backslashreplace", "closefd"_a = false);
}

// A positive number of the environment variable `name`, else `fallback`; 0 when `zero_allowed`
// and the value is 0.
double setting(const char *name, double fallback, bool zero_allowed = false) {
    py::object value = bridge::import_attr("os", "environ").attr("get")(name);
    if (value.is_none()) {
        return fallback;
    }
    try {
        double number = bridge::builtin("float")(value).cast<double>();
        if (zero_allowed && number == 0) {
            return 0;
        }
        return number > 0 && std::isfinite(number) ? number : fallback;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        return fallback;
    }
}

} // namespace

void capture() {
    if (held != nullptr) {
        return;
    }
    auto *c = new Captured();
    py::object sys = bridge::import_module("sys");
    py::object os = bridge::import_module("os");
    py::object signal = bridge::import_module("signal");
    c->out = sys.attr("stdout");
    c->err = sys.attr("stderr");
    c->out_fd = fileno_of(c->out);
    c->err_fd = fileno_of(c->err);
    if (c->out_fd >= 0) {
        int copy = dup(c->out_fd);
        if (copy < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        c->console = bridge::builtin("open")(copy, "w", "encoding"_a = c->out.attr("encoding"),
                                             "errors"_a = "backslashreplace", "closefd"_a = true);
    } else {
        c->console = c->out;
    }
    py::object json = bridge::import_module("json");
    // The modules' cached look-ups keep the functions as start-up found them.
    bridge::import_attr("json", "dumps");
    bridge::import_attr("json", "loads");
    c->encoder = json.attr("JSONEncoder")();
    c->decoder = json.attr("JSONDecoder")();
    c->detect_encoding = json.attr("detect_encoding");
    c->pid = getpid();
    py::object fd = os.attr("environ").attr("pop")(kStatusFdVariable, py::none());
    if (!fd.is_none()) {
        try {
            c->status_fd = bridge::builtin("int")(fd).cast<int>();
            // Neither the user's subprocesses nor anything they start inherit it.
            os.attr("set_inheritable")(c->status_fd, false);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            c->status_fd = -1;
        }
    }
    if (c->status_fd >= 0) {
        // The supervisor answers the operator's Ctrl-C; a KeyboardInterrupt here can only come
        // from the user's code, which makes it that code's error.
        signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
        bridge::interrupts_come_from_user_code();
#ifdef __linux__
        // The daemon ends with its supervisor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    }
    c->sigint = signal.attr("getsignal")(signal.attr("SIGINT"));
    held = c;
}

bool captured() { return held != nullptr; }

bool supervised() { return held != nullptr && held->status_fd >= 0; }

py::object to_json(py::handle value) {
    if (held != nullptr) {
        return held->encoder.attr("encode")(value);
    }
    return bridge::import_attr("json", "dumps")(value);
}

py::object from_json(py::handle data) {
    if (held == nullptr) {
        return bridge::import_attr("json", "loads")(data);
    }
    py::object raw = py::reinterpret_borrow<py::object>(data);
    py::object text = py::isinstance<py::str>(raw)
                          ? raw
                          : raw.attr("decode")(held->detect_encoding(raw), "surrogatepass");
    return held->decoder.attr("decode")(text);
}

void status(py::handle record) {
    if (!supervised()) {
        return;
    }
    std::string line = bridge::str(to_json(record)) + "\n";
    const int fd = held->status_fd;
    py::gil_scoped_release unlocked;
    const char *data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // the supervisor is gone
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void restore_process_state() {
    if (held == nullptr) {
        return;
    }
    py::object sys = bridge::import_module("sys");
    auto restore = [&](const char *name, py::object &saved, int fd) {
        bool closed = bridge::truthy(py::getattr(saved, "closed", py::bool_(false)));
        if (closed && fd >= 0) {
            saved = stream_on(fd, held->console);
        }
        if (!py::object(sys.attr(name)).is(saved)) {
            sys.attr(name) = saved;
        }
    };
    restore("stdout", held->out, held->out_fd);
    restore("stderr", held->err, held->err_fd);
    py::object signal = bridge::import_module("signal");
    py::object sigint = signal.attr("SIGINT");
    if (!signal.attr("getsignal")(sigint).is(held->sigint)) {
        signal.attr("signal")(sigint, held->sigint);
    }
}

void end_if_forked() {
    if (held == nullptr || getpid() == held->pid) {
        return;
    }
    // The user's own lines of this process are written; nothing of the daemon's is touched.
    py::object sys = bridge::import_module("sys");
    for (const char *name : {"stdout", "stderr"}) {
        try {
            sys.attr(name).attr("flush")();
        } catch (py::error_already_set &) {
        }
    }
    _exit(0);
}

double request_budget() { return setting("TAMRIX_SCAN_TIMEOUT", 600, true); }

double request_grace() { return setting("TAMRIX_SCAN_GRACE", 30); }

Budget::Budget() : seconds_(request_budget()) {
    if (seconds_ <= 0) {
        return;
    }
    py::dict record;
    record["event"] = "budget";
    record["budget"] = py::float_(seconds_);
    record["grace"] = py::float_(request_grace());
    status(record);
}

Budget::~Budget() {
    if (seconds_ <= 0 || held == nullptr || getpid() != held->pid) {
        return; // a process forked by the user's code tells the supervisor nothing
    }
    try {
        py::dict record;
        record["event"] = "budget";
        record["budget"] = py::none();
        status(record);
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("ending a request's time budget");
    }
}

} // namespace io

namespace utils {

using bridge::ClassDef;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kDotenvError =
    "Unable to create .env file automatically. Please try creating a .env file at location: ";

O logger() {
    return bridge::import_attr("logging", "getLogger")("tamrix_helmsy.engine.daemons.utils");
}

O json_loads(O text) { return bridge::import_attr("json", "loads")(text); }

O data_dir() {
    return bridge::import_attr("platformdirs", "user_data_path")("appname"_a = "tamrix_helmsy",
                                                                 "appauthor"_a = "tamrix");
}

// Console lines reach an editor that reads a pipe: each is flushed at once, or it would arrive
// only when the buffer fills. In the daemon they go to the console stream captured at start-up;
// the user's own buffered lines are flushed first, as they were printed first.
void output(O text) {
    if (!py::isinstance<py::str>(text)) {
        bridge::raise_type_error(std::string("can only concatenate str (not \"") +
                                 bridge::str(py::type::handle_of(text).attr("__name__")) +
                                 "\") to str");
    }
    O stdout_ = bridge::import_module("sys").attr("stdout");
    if (io::held != nullptr) {
        if (!stdout_.is(io::held->console)) {
            try {
                stdout_.attr("flush")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
            }
        }
        stdout_ = io::held->console;
    }
    stdout_.attr("write")(text + py::str("\n"));
    stdout_.attr("flush")();
}

void publish_json(O adict, O publisher) { publisher.attr("send_json")(adict); }

// The status reply names the key by its last four characters only: the editor shows that a
// key is set, and the key itself never travels over the socket.
O masked(O key) {
    std::string text = key.cast<std::string>();
    std::string tail = text.size() > 4 ? text.substr(text.size() - 4) : "";
    return py::str("****" + tail);
}

O get_value_from_json(O payload, O section, O key) {
    if (!bridge::truthy(payload.attr("__contains__")(section))) {
        return py::none();
    }
    O member = payload[section];
    if (!py::isinstance<py::dict>(member)) {
        return py::none();
    }
    return member.attr("get")(key);
}

O session_key(O telemetry) {
    O held = py::getattr(telemetry, "_session_key", py::none());
    if (bridge::truthy(held)) {
        return held;
    }
    return telemetry.attr("get_session_key")();
}

O client(const char *name) {
    return bridge::import_attr("tamrix_helmsy.engine.client.http_client", name);
}

std::string byte_size(double bytes) {
    const char *units[] = {"bytes", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// A source larger than the limit (TAMRIX_MAX_SOURCE_MB, default 20) is refused before any of it
// is read: the scan would hold it, its parse and its lines in memory several times over.
void check_source_size(long long size) {
    const double limit_mb = io::setting("TAMRIX_MAX_SOURCE_MB", 20);
    if (static_cast<double>(size) <= limit_mb * 1024 * 1024) {
        return;
    }
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g MB", limit_mb);
    std::string shown = byte_size(static_cast<double>(size));
    if (size >= 1024) {
        shown += " (" + std::to_string(size) + " bytes)";
    }
    bridge::raise_value_error("source file is too large to scan: " + shown + "; the limit is " +
                              limit + " (setting TAMRIX_MAX_SOURCE_MB)");
}

// A plain source file is read from exactly the path given (resolved against the working
// folder, never searched along the module search path), and only when it is a regular file:
// a missing file, a folder or a device is an error of the scan rather than an empty script
// that would replace the stored result.
O read_source_file(O path) {
    O os_path = bridge::import_module("os.path");
    O full = os_path.attr("abspath")(path);
    O info = bridge::import_attr("os", "stat")(full);
    if (!bridge::truthy(bridge::import_attr("stat", "S_ISREG")(info.attr("st_mode")))) {
        bridge::raise(PyExc_OSError, "Not a regular file: " + bridge::repr(path));
    }
    check_source_size(info.attr("st_size").cast<long long>());
    return full;
}

O get_file_source(O path) {
    std::string lower = py::str(path).attr("lower")().cast<std::string>();
    O full = read_source_file(path);
    if (lower.size() >= 6 && lower.compare(lower.size() - 6, 6, ".ipynb") == 0) {
        O handle = bridge::builtin("open")(full);
        O document;
        try {
            document = bridge::import_attr("json", "load")(handle);
        } catch (...) {
            handle.attr("close")();
            throw;
        }
        handle.attr("close")();
        py::list cells;
        for (py::handle cell : document[py::str("cells")]) {
            if (!bridge::compare(cell[py::str("cell_type")], py::str("code"), Py_EQ)) {
                continue;
            }
            O source = cell[py::str("source")];
            if (!py::isinstance<py::list>(source)) {
                PyErr_SetNone(PyExc_AssertionError);
                throw py::error_already_set();
            }
            cells.append(py::str("").attr("join")(source));
        }
        return py::str("\n").attr("join")(cells);
    }
    // tokenize.open decodes as the interpreter does (encoding declaration, byte-order mark,
    // else UTF-8); a file that cannot be read or decoded raises.
    O handle = bridge::import_attr("tokenize", "open")(full);
    O lines;
    try {
        lines = handle.attr("readlines")();
    } catch (...) {
        handle.attr("close")();
        throw;
    }
    handle.attr("close")();
    py::list list = lines;
    if (py::len(list) > 0) {
        O last = list[py::len(list) - 1];
        if (!bridge::truthy(last.attr("endswith")("\n"))) {
            list[py::len(list) - 1] = last + py::str("\n");
        }
    }
    // Tracebacks of the scanned program show this file as it is on disk now.
    O linecache = bridge::import_module("linecache");
    linecache.attr("clearcache")();
    linecache.attr("updatecache")(full);
    return py::str("").attr("join")(list);
}

O scan_file(O code_scanner, O path) {
    O source = get_file_source(path);
    py::dict globals;
    globals["__file__"] = path;
    return code_scanner.attr("scan_code")("code_str"_a = source, "scan_globals"_a = globals);
}

O chdir_project_workspace(O filename, O workspace_folder) {
    auto state = std::make_shared<std::pair<O, O>>(); // starting folder, chosen folder
    O enter = bridge::native([state, filename, workspace_folder]() -> O {
        O path_cls = bridge::import_attr("pathlib", "Path");
        O fspath = bridge::import_attr("os", "fspath");
        O start = bridge::import_attr("os", "getcwd")();
        // The folder goes on the module search path as text: the import machinery that the
        // source analysis drives refuses any other kind of entry.
        O chosen = py::none();
        if (!workspace_folder.is_none() && bridge::truthy(workspace_folder)) {
            O folder = path_cls(workspace_folder);
            if (bridge::truthy(folder.attr("is_dir")()) &&
                bridge::truthy(path_cls(filename).attr("is_relative_to")(folder))) {
                chosen = fspath(workspace_folder);
            }
        }
        if (chosen.is_none() && bridge::truthy(filename)) {
            O parent = path_cls(filename).attr("parent");
            if (bridge::truthy(parent.attr("is_dir")())) {
                chosen = py::str(parent);
            }
        }
        if (chosen.is_none()) {
            chosen = start;
        }
        O chdir = bridge::import_attr("os", "chdir");
        try {
            chdir(chosen);
        } catch (py::error_already_set &) {
            chdir(start);
            throw;
        }
        // The search path holds text only: the folder may be the workspace's Path, and an
        // import finder given a Path entry (astroid's, while the scan infers the source) fails.
        O entry = bridge::import_attr("os", "fspath")(chosen);
        bridge::import_module("sys").attr("path").attr("append")(entry);
        state->first = start;
        state->second = entry;
        return py::none();
    });
    O exit = bridge::native([state](O, O, O) -> O {
        bridge::import_attr("os", "chdir")(state->first);
        bridge::import_module("sys").attr("path").attr("remove")(state->second);
        return py::bool_(false);
    });
    return bridge::make_context_manager(enter, exit);
}

O working_directory(O path) {
    auto state = std::make_shared<std::pair<O, O>>();
    O enter = bridge::native([state, path]() -> O {
        O start = bridge::import_attr("pathlib", "Path").attr("cwd")();
        O text = bridge::import_attr("os", "fspath")(path);
        bridge::import_attr("os", "chdir")(path);
        bridge::import_module("sys").attr("path").attr("insert")(0, text);
        state->first = start;
        state->second = text;
        return py::none();
    });
    O exit = bridge::native([state](O, O, O) -> O {
        bridge::import_attr("os", "chdir")(state->first);
        py::list sys_path = bridge::import_module("sys").attr("path");
        if (py::len(sys_path) > 0 && bridge::compare(sys_path[0], state->second, Py_EQ)) {
            sys_path.attr("pop")(0);
        }
        return py::bool_(false);
    });
    return bridge::make_context_manager(enter, exit);
}

O generate_recommendations(O recommender_repository, O scan_results) {
    py::list records;
    O uuid4 = bridge::import_attr("uuid", "uuid4");
    for (py::handle state : scan_results.attr("candidate_test_states")) {
        for (py::handle test : recommender_repository.attr("recommend")(state)) {
            py::dict record;
            record["tamrix_api"] = py::str("tamrix.") + py::str(test.attr("alias"));
            record["description"] = test.attr("description");
            record["code_line"] = py::str("Line ") + py::str(state.attr("line_no")) +
                                  py::str(": ") + py::str(state.attr("node").attr("as_string")());
            record["line_no"] = state.attr("line_no");
            record["test_id"] = py::str(test.attr("alias")) + py::str("__") + py::str(uuid4());
            record["content"] = test.attr("to_dict")();
            record["rank"] = test.attr("get_test_rank")(scan_results);
            records.append(record);
        }
    }
    records.attr("sort")("key"_a = bridge::import_attr("operator", "itemgetter")("rank"));
    return records;
}

O validate_test(O test_config) {
    test_config[py::str("version")] = py::str("2.0.0");
    return bridge::import_attr("tamrix_helmsy.engine.entities.test_config", "EntityTest")
        .attr("model_validate")(test_config);
}

O run_test(O scan_results, O rca_recommender, O line_number, O test_config, O telemetry) {
    O test = validate_test(test_config);
    O store =
        bridge::import_attr("tamrix_helmsy.engine.implementations.db", "SQLiteStorageTestLogs")();
    O runner = bridge::import_attr("tamrix_helmsy.engine.implementations.runners",
                                   "TamrixV1ContextAwareRunner")(
        "code_scan_results"_a = scan_results, "rca_recommender"_a = rca_recommender,
        "telemetry"_a = telemetry);
    O result = runner.attr("run")("test_config"_a = test, "line_no"_a = line_number,
                                  "logs_storage"_a = store);
    return json_loads(result.attr("to_json")());
}

O run_rca(O scan_results, O test_config, O rca_config) {
    test_config[py::str("version")] = py::str("2.0.0");
    O rca = bridge::import_attr("tamrix_helmsy.engine.entities.rca_config", "RCAConfig")
                .attr("model_validate")(rca_config);
    O test = bridge::import_attr("tamrix_helmsy.engine.entities.test_config", "EntityTest")
                 .attr("model_validate")(test_config);
    O context = bridge::import_module("tamrix_helmsy.engine.entities.rca_config")
                    .attr("TamrixTestContext")
                    .attr("from_test")("test_config"_a = test, "scan_results"_a = scan_results);
    return bridge::import_module("tamrix_helmsy.engine.implementations.rca")
        .attr("TamrixLineageRCARunner")
        .attr("run")("rca_config"_a = rca, "test_context"_a = context,
                     "code_scanner_result"_a = scan_results);
}

O format_rca_results(O rca_results) {
    py::dict formatted;
    for (py::handle item : rca_results.attr("results").attr("items")()) {
        auto key = bridge::unpack(item[py::int_(0)], 2);
        O text = py::str(key[0]) + py::str(" - ") + py::str(key[1]);
        formatted[text] = json_loads(item[py::int_(1)].attr("to_json")());
    }
    O interpretation = rca_results.attr("interpret")();
    py::dict first;
    first["result"] = formatted;
    return py::make_tuple(first, interpretation);
}

O default_code_scanner_factory(O telemetry) {
    return bridge::import_attr("tamrix_helmsy.engine.implementations.scanner",
                               "DebuggerCodeScanner")("telemetry"_a = telemetry);
}

O get_all_recommenders() {
    O package = bridge::import_module("tamrix_helmsy.engine.implementations.test_recommenders");
    py::list classes;
    for (py::handle name : package.attr("__all__")) {
        if (!bridge::compare(name, py::str("RecommenderRepository"), Py_EQ)) {
            classes.append(package.attr(name));
        }
    }
    return classes;
}

O default_test_recommender_repo_factory() {
    O recommenders = get_all_recommenders();
    O pool = bridge::import_attr("tamrix_helmsy.engine.test_pool", "ConfigTestPool")();
    return bridge::import_module("tamrix_helmsy.engine.implementations.test_recommenders")
        .attr("RecommenderRepository")("recommenders"_a = recommenders,
                                       "test_pool_config"_a = pool);
}

O default_rca_recommender_repo_factory() {
    return bridge::import_module("tamrix_helmsy.engine.implementations.rca")
        .attr("TamrixRCARecommender")();
}

O run_tests(O scan_results, O repository, O test_runner, O rca_repo, O max_tests, O telemetry) {
    py::list results;
    test_batch::run(
        scan_results, scan_results.attr("candidate_test_states"), repository, test_runner, rca_repo,
        max_tests, telemetry, [&](py::handle, O outcome) { results.append(outcome); },
        // A test that cannot run on this state is left out of the batch.
        [](py::handle, py::handle, py::error_already_set &) {});
    return results;
}

void send_stored_telemetry(O telemetry) {
    try {
        O rows = telemetry.attr("select_all")();
        if (rows.is_none() || py::len(rows) == 0) {
            return;
        }
        O key = session_key(telemetry);
        // Stored rows keep no credential: the current run's token goes with the upload.
        O token = py::getattr(telemetry, "_tamrix_token", py::none());
        py::list forms;
        for (py::handle row : rows) {
            O form = row.attr("to_json")();
            form[py::str("accessToken")] = bridge::truthy(token) ? token : py::none();
            forms.append(form);
        }
        O response = client("send_user_telemetry_to_dashboard")(
            "metrics"_a = forms, "session_key"_a = key,
            "timeout"_a = py::getattr(telemetry, "_request_timeout", py::none()));
        // Only the rows that were posted go: rows stored meanwhile wait for the next start.
        O session = bridge::import_attr("tamrix_helmsy.engine.db.db", "get_session")();
        O cls =
            bridge::import_attr("tamrix_helmsy.engine.db.models.telemetry_event", "TelemetryEvent");
        try {
            for (py::handle row : rows) {
                session.attr("query")(cls)
                    .attr("filter_by")("user_id"_a = row.attr("user_id"),
                                       "session_id"_a = row.attr("session_id"),
                                       "timestamp"_a = row.attr("timestamp"))
                    .attr("delete")();
            }
            session.attr("commit")();
        } catch (py::error_already_set &) {
            session.attr("rollback")();
            throw;
        }
        logger().attr("info")(response);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        logger().attr("info")(py::str(e.value()));
    }
}

// Called from a handler of `e` only.
void report_failed(py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) {
        throw;
    }
    logger().attr("info")(py::str("Unable to report the error to the dashboard: ") +
                          py::str(e.value()));
}

// A report of a failure must never become a failure of its own: an unreachable dashboard is
// logged and the handler goes on. A sender that posts in the background takes the report onto
// its queue, so the handler does not wait on the dashboard at all.
void log_error_to_dashboard(O telemetry, O error_msg, O event_type, O label) {
    py::dict report;
    try {
        report["userId"] = py::str(telemetry.attr("user_id"));
        report["sessionId"] = py::str(telemetry.attr("session_id"));
        report["errorMessage"] = error_msg;
        report["eventType"] = event_type;
        report["label"] = label;
    } catch (py::error_already_set &e) {
        report_failed(e);
        return;
    }
    O send = bridge::native([telemetry, report]() -> O {
        try {
            O key = session_key(telemetry);
            client("send_error_to_dashboard")(
                "error_data"_a = report, "session_key"_a = key,
                "timeout"_a = py::getattr(telemetry, "_request_timeout", py::none()));
        } catch (py::error_already_set &e) {
            report_failed(e);
        }
        return py::none();
    });
    try {
        if (py::hasattr(telemetry, "submit")) {
            telemetry.attr("submit")(send);
        } else {
            send();
        }
    } catch (py::error_already_set &e) {
        report_failed(e);
    }
}

O get_or_create_dotenv() {
    O folder = data_dir();
    O file = folder.attr("__truediv__")(".env");
    try {
        // The folder holds the databases, the stored login and this file: its owner's alone.
        folder.attr("mkdir")("mode"_a = 0700, "parents"_a = true, "exist_ok"_a = true);
        if (!bridge::truthy(file.attr("exists")())) {
            // Created for its owner only: it holds the language-model keys.
            O os = bridge::import_module("os");
            O flags = O(os.attr("O_WRONLY")) | O(os.attr("O_CREAT")) | O(os.attr("O_EXCL"));
            O fd = os.attr("open")(file, flags, 0600);
            os.attr("close")(fd);
            os.attr("chmod")(file, 0600);
            output(py::str(".env file created at ") + py::str(file));
        }
    } catch (py::error_already_set &e) {
        bridge::raise_during(PyExc_Exception, kDotenvError + bridge::str(folder), e.value());
    }
    return file;
}

void publish_llm_info(O publisher) {
    O provider;
    try {
        provider = bridge::import_attr("tamrix_helmsy.agent.implementations.pydantic_agent",
                                       "PydanticCodeFixAgentProvider");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        // Without the agent library no agent can be built, whatever the settings say.
        py::dict reply;
        reply["type"] = "llm_enabled";
        reply["llm_enabled"] = false;
        reply["llm_provider"] = false;
        reply["llm_key"] = false;
        reply["reason"] = py::str("the 'llm' extra is not installed: ") + py::str(e.value());
        publish_json(reply, publisher);
        return;
    }
    O agent = provider.attr("get_instance")();
    py::dict reply;
    reply["type"] = "llm_enabled";
    if (agent.is_none()) {
        reply["llm_enabled"] = false;
        reply["llm_provider"] = false;
        reply["llm_key"] = false;
    } else {
        reply["llm_enabled"] = true;
        reply["llm_provider"] = agent.attr("get_provider_name")();
        O name = py::str(agent.attr("get_provider_name")()).attr("upper")() + py::str("_API_KEY");
        O value = bridge::import_attr("os", "environ").attr("get")(name);
        reply["llm_key"] = value.is_none() ? O(py::bool_(false)) : masked(value);
    }
    publish_json(reply, publisher);
}

O test_logs_reply(O query_args) {
    O store =
        bridge::import_attr("tamrix_helmsy.engine.implementations.db", "SQLiteStorageTestLogs")();
    O rows = bridge::call(store.attr("get"), py::tuple(), query_args);
    py::list records;
    for (py::handle row : rows) {
        records.append(row.attr("to_json")());
    }
    py::dict reply;
    reply["type"] = "test_logs";
    reply["result"] = records;
    return reply;
}

O lazy_service(O self, const char *field, const char *factory, bool with_telemetry) {
    O held = self.attr(field);
    if (held.is_none()) {
        O make = self.attr(factory);
        held = with_telemetry ? make(self.attr("telemetry")) : make();
        self.attr(field) = held;
    }
    return held;
}

void build_context(bridge::Module &m) {
    ClassDef("DaemonContext")
        .doc("Bag of objects common to most daemon request handler calls")
        .method(Function("__init__",
                         "self, publisher: SendJsonProtocol, telemetry: BaseTelemetry, "
                         "code_scanner_factory: Callable[..., Any] = default_code_scanner_factory, "
                         "test_recommender_factory: Callable[[], Any] = "
                         "default_test_recommender_repo_factory, "
                         "rca_recommender_factory: Callable[[], Any] = "
                         "default_rca_recommender_repo_factory")
                    .impl([](O self, O publisher, O telemetry, O scanner, O recommender, O rca) {
                        self.attr("publisher") = publisher;
                        self.attr("telemetry") = telemetry;
                        self.attr("_code_scanner") = py::none();
                        self.attr("_scan_results") = py::dict();
                        self.attr("_test_results") = py::dict();
                        self.attr("_recommender_repository") = py::none();
                        self.attr("_rca_recommender") = py::none();
                        self.attr("_code_scanner_factory") = scanner;
                        self.attr("_test_recommender_factory") = recommender;
                        self.attr("_rca_factory") = rca;
                        self.attr("_callbacks") = py::list();
                    }))
        .property(Function("code_scanner", "self")
                      .doc("The code scanner, built on first use with the context's telemetry")
                      .impl([](O self) {
                          return lazy_service(self, "_code_scanner", "_code_scanner_factory", true);
                      }))
        .property(Function("scan_results", "self")
                      .returns("Dict[str, Any]")
                      .doc("The scan result of every scanned file, by path")
                      .impl([](O self) { return self.attr("_scan_results"); }))
        .property(Function("test_results", "self")
                      .returns("Dict[str, Dict[str, Any]]")
                      .doc("The last successful result of every test, by test id")
                      .impl([](O self) { return self.attr("_test_results"); }))
        .property(Function("recommender_repository", "self")
                      .doc("The test recommender repository, built on first use")
                      .impl([](O self) {
                          return lazy_service(self, "_recommender_repository",
                                              "_test_recommender_factory", false);
                      }))
        .property(Function("rca_recommender", "self")
                      .doc("The root-cause recommender, built on first use")
                      .impl([](O self) {
                          return lazy_service(self, "_rca_recommender", "_rca_factory", false);
                      }))
        .property(Function("llm_agent", "self")
                      .doc("The current code-fix agent, or None when language models are off")
                      .impl([](O) {
                          return bridge::import_attr(
                                     "tamrix_helmsy.agent.implementations.pydantic_agent",
                                     "PydanticCodeFixAgentProvider")
                              .attr("get_instance")();
                      }))
        .method(
            Function("add_polling_callback", "self, callback: Callable[[Any], None]")
                .returns("None")
                .doc("Add a polling callback to be executed periodically")
                .impl([](O self, O callback) { self.attr("_callbacks").attr("append")(callback); }))
        .method(Function("remove_polling_callback", "self, callback: Callable[[Any], None]")
                    .returns("None")
                    .doc("Remove a callback from being called again")
                    .impl([](O self, O callback) {
                        py::list callbacks = self.attr("_callbacks");
                        if (bridge::truthy(callbacks.attr("__contains__")(callback))) {
                            callbacks.attr("remove")(callback);
                        }
                    }))
        .method(Function("run_polling_callbacks", "self")
                    .returns("None")
                    .doc("Run all polling callbacks")
                    .impl([](O self) {
                        py::list callbacks = self.attr("_callbacks");
                        if (py::len(callbacks) == 0) {
                            return;
                        }
                        py::list copy = callbacks.attr("copy")();
                        for (py::handle callback : copy) {
                            callback(self);
                        }
                    }))
        .build(m);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Shared utilities of the editor daemon";
    bridge::import_names(m, "typing",
                         {"Any", "Callable", "Dict", "List", "Optional", "Protocol", "Tuple",
                          "Union", "runtime_checkable"});
    bridge::import_names(m, "os", {"PathLike"});
    bridge::import_names(m, "tamrix_helmsy.engine.telemetry.base_telemetry", {"BaseTelemetry"});
    m.attr("StrPath") = bridge::eval_in(m, "Union[str, PathLike]");
    m.attr("_JSONType") = bridge::eval_in(m, "Any");

    O runtime_checkable = m.attr("runtime_checkable");
    ClassDef("SendJsonProtocol")
        .bases("Protocol")
        .doc("Protocol for objects that can send JSON-serializable dictionaries.")
        .method(Function("send_json", "self, obj: Any, flags: int = 0, **kwargs")
                    .returns("None")
                    .doc("Send a dictionary as a JSON payload.")
                    .impl([](O, O, O, O) {}))
        .decorate(runtime_checkable)
        .build(m);
    ClassDef("ReceiveJsonProtocol")
        .bases("Protocol")
        .doc("Protocol for objects that can receive JSON objects")
        .method(Function("recv_json", "self, flags: int = 0, **kwargs")
                    .returns("_JSONType")
                    .doc("Receive JSON")
                    .impl([](O, O, O) { return py::none(); }))
        .decorate(runtime_checkable)
        .build(m);

    bridge::def(m, Function("default_code_scanner_factory", "telemetry: Optional[BaseTelemetry]")
                       .doc("A new code scanner reporting to the given telemetry")
                       .impl(&default_code_scanner_factory));
    bridge::def(m, Function("get_all_recommenders")
                       .returns("List[Any]")
                       .doc("Helper function to get a list of all recommenders")
                       .impl(&get_all_recommenders));
    bridge::def(m, Function("default_test_recommender_repo_factory")
                       .doc("A new test recommender repository over every recommender and the "
                            "packaged test pool")
                       .impl(&default_test_recommender_repo_factory));
    bridge::def(m, Function("default_rca_recommender_repo_factory")
                       .doc("A new root-cause recommender")
                       .impl(&default_rca_recommender_repo_factory));
    build_context(m);

    bridge::def(m, Function("publish_json", "adict: Dict[str, Any], publisher: SendJsonProtocol")
                       .returns("None")
                       .doc("Publish a dictionary as a JSON message using a ZeroMQ socket.")
                       .impl(&publish_json));
    bridge::def(m, Function("publish_pong_message", "publisher: SendJsonProtocol")
                       .returns("None")
                       .doc("Publish the pong reply that tells the editor the daemon is ready")
                       .impl([](O publisher) {
                           py::dict reply;
                           reply["type"] = "pong";
                           reply["result"] = py::none();
                           publish_json(reply, publisher);
                       }));
    bridge::def(m,
                Function("publish_logs", "query_args: Dict[str, Any], publisher: SendJsonProtocol")
                    .returns("None")
                    .doc("Publish logs retrieved from a SQLite storage to a specified "
                         "publisher socket.")
                    .impl([](O query_args, O publisher) {
                        publish_json(test_logs_reply(query_args), publisher);
                    }));
    bridge::def(m, Function("_test_logs_reply", "query_args: Dict[str, Any]")
                       .returns("Dict[str, Any]")
                       .doc("The test-logs reply for the given filters")
                       .impl(&test_logs_reply));
    bridge::def(m, Function("publish_llm_info", "publisher: SendJsonProtocol")
                       .returns("None")
                       .doc("Publish LLM information as a JSON message through a publisher "
                            "socket.")
                       .impl(&publish_llm_info));
    bridge::def(m, Function("output", "text: str")
                       .returns("None")
                       .doc("Write the given text to the standard output followed by a newline.")
                       .impl(&output));
    bridge::def(m,
                Function("get_value_from_json", "payload: Dict[str, Any], section: str, key: str")
                    .returns("Optional[str]")
                    .doc("Get the value specified by the key from a JSON payload (as a "
                         "dictionary).")
                    .impl(&get_value_from_json));

    bridge::def(m, Function("get_or_create_dotenv")
                       .returns("StrPath")
                       .doc("The per-user .env file, created empty for its owner when missing")
                       .impl(&get_or_create_dotenv));
    bridge::def(m, Function("send_stored_telemetry_to_dashboard", "telemetry: Any")
                       .returns("None")
                       .doc("Send the telemetry metrics to the dashboard.")
                       .impl(&send_stored_telemetry));
    bridge::def(m, Function("log_error_to_dashboard",
                            "telemetry: BaseTelemetry, error_msg: str, event_type: str, "
                            "label: str")
                       .returns("None")
                       .doc("Report a failed request to the dashboard; best effort")
                       .impl(&log_error_to_dashboard));

    bridge::def(m, Function("get_file_source", "path: str")
                       .returns("str")
                       .doc("Get source code from a file either Python or Notebook")
                       .impl(&get_file_source));
    bridge::def(m, Function("scan_file", "code_scanner: Any, path: str")
                       .doc("Scan a file for dataframes and models.")
                       .impl(&scan_file));
    bridge::def(m, Function("chdir_project_workspace",
                            "filename: str, workspace_folder: Optional[StrPath] = None")
                       .doc("Work inside the project's folder for the duration of a block")
                       .impl(&chdir_project_workspace));
    bridge::def(m, Function("working_directory", "path: StrPath")
                       .doc("Change the working directory and modifies sys.path temporarily.")
                       .impl(&working_directory));

    bridge::def(
        m, Function("generate_recommendations", "recommender_repository: Any, scan_results: Any")
               .returns("List[Dict[str, Any]]")
               .doc("Generate a sorted list of recommendation dictionaries based on "
                    "scan results.")
               .impl(&generate_recommendations));
    bridge::def(m, Function("run_test", "scan_results: Any, rca_recommender: Any, "
                                        "line_number: int, test_config: Dict[str, Any], "
                                        "telemetry: BaseTelemetry")
                       .returns("Dict[str, Any]")
                       .doc("Run a test.")
                       .impl(&run_test));
    bridge::def(m, Function("run_rca", "scan_results: Any, test_config: Dict[str, Any], "
                                       "rca_config: Dict[str, Any]")
                       .doc("Run a Root Cause Analysis (RCA) on the provided scan results.")
                       .impl(&run_rca));
    bridge::def(m, Function("format_rca_results", "rca_results: Any")
                       .returns("Tuple[Dict[str, Any], str]")
                       .doc("The root-cause results as the editor receives them, with their "
                            "interpretation")
                       .impl(&format_rca_results));
    bridge::def(m, Function("run_tests", "scan_results: Any, test_recommender_repository: Any = "
                                         "None, test_runner: Any = None, rca_repo: Any = None, "
                                         "max_tests: int = 15, "
                                         "telemetry: Optional[BaseTelemetry] = None")
                       .returns("List[Any]")
                       .doc("Runs tests on the provided nodes using the scan results.")
                       .impl(&run_tests));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.daemons.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace utils

} // namespace tamrix_helmsy::engine::daemons

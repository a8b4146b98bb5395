// tamrix_helmsy.core.algorithms.abstract_decision_tree: the condition texts of the tree's
// segments. A condition is a chain of clauses joined by " and ": a backquoted feature name, an
// operator and a readable value. Escaping, the cutting at joiners and blanks outside quoted
// stretches, the readable values of split values and the simplification of a segment's
// condition to one clause per feature.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "tamrix_helmsy/core/algorithms/decision_tree_internal.hpp"

namespace tamrix_helmsy::core::algorithms::abstract_decision_tree {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Condition strings: escaping and the splitting at joiners and blanks outside quoted stretches.

std::string escape(const std::string &text, char quote) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == quote) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

namespace {

// The text between a quoted token's delimiters with its escapes resolved.
std::string unquote(const std::string &token) {
    std::string out;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        if (token[i] == '\\' && i + 2 < token.size()) {
            ++i;
        }
        out += token[i];
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether each character stands outside double-quoted values and backquoted names (the quote
// characters themselves count as inside). A backslash inside a quoted stretch escapes the next
// character.
std::vector<bool> outside_quotes(const std::string &text) {
    std::vector<bool> outside(text.size(), true);
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            outside[i] = false;
            if (c == '\\' && i + 1 < text.size()) {
                outside[++i] = false;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '`') {
            quote = c;
            outside[i] = false;
        }
    }
    return outside;
}

// Cuts at every "and" with the blanks around it that stands outside quoted stretches, as the
// tree's `and_splitter` pattern does on texts without escapes; empty pieces are kept.
std::vector<std::string> split_conditions(const std::string &text) {
    const std::vector<bool> outside = outside_quotes(text);
    const std::size_t n = text.size();
    std::vector<std::string> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        if (!outside[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && outside[j] && is_space(text[j])) {
            ++j;
        }
        if (j + 3 <= n && outside[j] && outside[j + 1] && outside[j + 2] &&
            text.compare(j, 3, "and") == 0) {
            std::size_t k = j + 3;
            while (k < n && outside[k] && is_space(text[k])) {
                ++k;
            }
            pieces.push_back(text.substr(start, i - start));
            start = i = k;
            continue;
        }
        ++i;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Cuts at every run of blanks outside quoted stretches (the tree's `whitespace_splitter`).
std::vector<std::string> split_tokens(const std::string &text) {
    const std::vector<bool> outside = outside_quotes(text);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (outside[i] && is_space(text[i])) {
            std::size_t j = i;
            while (j < text.size() && outside[j] && is_space(text[j])) {
                ++j;
            }
            pieces.push_back(text.substr(start, i - start));
            start = i = j;
            continue;
        }
        ++i;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string strip(const std::string &text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_space(text[b])) {
        ++b;
    }
    while (e > b && is_space(text[e - 1])) {
        --e;
    }
    return text.substr(b, e - b);
}

// ---------------------------------------------------------------------------------------------
// Names of values and simplification of condition strings.

// Sorted in code-point order, written as the interpreter writes a list of strings without its
// single quotes: the items as they stand between brackets. (Removing the quotes from the list's
// own text would leave the escape of a quote inside an item behind, O\Hare for O'Hare.)
std::string list_text(const py::set &items) {
    py::list sorted = bridge::builtin("sorted")(items);
    std::string text = "[";
    for (std::size_t i = 0; i < py::len(sorted); ++i) {
        text += (i == 0 ? "" : ", ") + bridge::str(sorted[i]);
    }
    return text + "]";
}

bool has_missing(py::handle values) {
    for (py::handle value : values) {
        const std::optional<bool> missing = missing_object(value.ptr());
        if (!missing || *missing) {
            return true;
        }
    }
    return false;
}

const std::string &token_at(const std::vector<std::string> &tokens, std::size_t i) {
    if (i >= tokens.size()) {
        bridge::raise(PyExc_IndexError, "list index out of range");
    }
    return tokens[i];
}

bool names_feature(py::handle names, const std::string &token) {
    for (py::handle name : names) {
        if ("`" + escape(bridge::str(name), '`') + "`" == token) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> categorical_clause(py::handle cat_sets, const std::string &feature,
                                              const std::vector<std::vector<std::string>> &stmts) {
    for (const auto &tokens : stmts) {
        token_at(tokens, 1);
    }
    for (const auto &tokens : stmts) {
        if (tokens[1] == "==") {
            return feature + "  == " + token_at(tokens, 2);
        }
    }
    py::set excluded;
    std::string single;
    for (const auto &tokens : stmts) {
        if (tokens[1] == "!=") {
            single = token_at(tokens, 2);
            excluded.add(py::str(single));
        }
    }
    if (py::len(excluded) == 0) {
        return std::nullopt;
    }
    std::string clause = py::len(excluded) > 1 ? "not " + feature + " in " + list_text(excluded)
                                               : feature + " != " + bridge::str(*excluded.begin());
    std::string plain = feature;
    if (plain.size() >= 2 && plain.front() == '`' && plain.back() == '`') {
        plain = unquote(plain);
    } else {
        plain.erase(std::remove(plain.begin(), plain.end(), '`'), plain.end());
    }
    py::str key(plain);
    if (!bridge::truthy(cat_sets.attr("__contains__")(key))) {
        return clause;
    }
    py::object known = cat_sets[key];
    // With missing values in the column, neither "== x" nor "in [...]" would hold their rows.
    if (has_missing(known)) {
        return clause;
    }
    py::set remaining;
    for (py::handle category : known) {
        py::str text(escape(bridge::str(category), '"'));
        if (!excluded.contains(text)) {
            remaining.add(text);
        }
    }
    if (py::len(remaining) == 1) {
        return feature + " == " + bridge::str(*remaining.begin());
    }
    if (py::len(remaining) < py::len(excluded)) {
        return feature + " in " + list_text(remaining);
    }
    return clause;
}

std::optional<std::string> continuous_clause(const std::string &feature,
                                             const std::vector<std::vector<std::string>> &stmts) {
    py::object to_float = bridge::builtin("float");
    py::list uppers, lowers;
    for (const auto &tokens : stmts) {
        if (token_at(tokens, 1) == "<=") {
            uppers.append(to_float(py::str(token_at(tokens, 2))));
        }
    }
    for (const auto &tokens : stmts) {
        if (tokens[1] == ">") {
            lowers.append(to_float(py::str(token_at(tokens, 2))));
        }
    }
    const std::string upper =
        py::len(uppers) > 0 ? bridge::str(bridge::builtin("min")(uppers)) : "";
    const std::string lower =
        py::len(lowers) > 0 ? bridge::str(bridge::builtin("max")(lowers)) : "";
    if (!upper.empty() && !lower.empty()) {
        return lower + " < " + feature + " <= " + upper;
    }
    if (!upper.empty()) {
        return feature + " <= " + upper;
    }
    if (!lower.empty()) {
        return feature + " > " + lower;
    }
    return std::nullopt;
}

} // namespace

std::string last_condition(const std::string &rule) {
    const std::vector<std::string> pieces = split_conditions(rule);
    const std::string &last = pieces.back();
    std::size_t begin = 0, end = last.size();
    while (begin < end && is_space(last[begin])) {
        ++begin;
    }
    while (end > begin && is_space(last[end - 1])) {
        --end;
    }
    return last.substr(begin, end - begin);
}

py::object real_name(py::object self, py::object feature, py::object value) {
    py::object text = py::str(value);
    py::object config = self.attr("config");
    if (bridge::truthy(config.attr("__contains__")("encoders"))) {
        py::object encoders = config["encoders"];
        if (bridge::truthy(encoders) && bridge::truthy(encoders.attr("__contains__")(feature))) {
            py::list codes;
            codes.append(bridge::builtin("int")(value));
            py::object decoded = encoders[feature].attr("inverse_transform")(codes)[py::int_(0)];
            return py::str("\"" + escape(bridge::str(decoded), '"') + "\"");
        }
    }
    if (bridge::truthy(self.attr("num_dtypes").attr("__contains__")(feature))) {
        return text;
    }
    return py::str("\"" + escape(bridge::str(text), '"') + "\"");
}

std::string simplify_names(const std::string &name, py::handle categorical, py::handle continuous,
                           py::handle cat_sets) {
    std::vector<std::vector<std::string>> statements;
    for (const std::string &condition : split_conditions(name)) {
        statements.push_back(split_tokens(strip(condition)));
    }
    std::set<std::string> features;
    for (const auto &tokens : statements) {
        features.insert(tokens[0]);
    }
    std::string result;
    auto append = [&](const std::optional<std::string> &clause) {
        if (clause) {
            result = result.empty() ? *clause : result + " and " + *clause;
        }
    };
    for (const std::string &feature : features) {
        std::vector<std::vector<std::string>> own;
        for (const auto &tokens : statements) {
            if (strip(tokens[0]) == feature) {
                own.push_back(tokens);
            }
        }
        if (names_feature(categorical, feature)) {
            append(categorical_clause(cat_sets, feature, own));
        }
        if (names_feature(continuous, feature)) {
            append(continuous_clause(feature, own));
        }
    }
    return result;
}

} // namespace tamrix_helmsy::core::algorithms::abstract_decision_tree

#include "kernels/sql_split.hpp"

#include <cctype>

namespace kernels {

namespace {

bool is_tag_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Length of a dollar-quote opener "$tag$" starting at `i`, or 0 when there is none there.
size_t dollar_tag_length(std::string_view s, size_t i) {
    if (s[i] != '$') {
        return 0;
    }
    size_t j = i + 1;
    if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) != 0) {
        return 0; // $1 is a parameter, not a quote
    }
    while (j < s.size() && is_tag_char(s[j])) {
        ++j;
    }
    if (j < s.size() && s[j] == '$') {
        return j - i + 1;
    }
    return 0;
}

} // namespace

std::vector<std::string> split_sql_statements(std::string_view script) {
    std::vector<std::string> out;
    size_t start = 0;
    bool has_code = false; // the current statement text holds more than white space and comments
    const size_t n = script.size();

    auto finish = [&](size_t end) {
        if (has_code) {
            out.emplace_back(script.substr(start, end - start));
        }
        has_code = false;
    };

    size_t i = 0;
    while (i < n) {
        const char c = script[i];
        if (c == '-' && i + 1 < n && script[i + 1] == '-') {
            size_t eol = script.find('\n', i);
            i = eol == std::string_view::npos ? n : eol + 1;
            continue;
        }
        if (c == '/' && i + 1 < n && script[i + 1] == '*') {
            int depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (script[i] == '*' && i + 1 < n && script[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else if (script[i] == '/' && i + 1 < n && script[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
            continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
            has_code = true;
            ++i;
            while (i < n) {
                if (script[i] == c) {
                    if (i + 1 < n && script[i + 1] == c) { // doubled quote: an escaped quote
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            continue;
        }
        if (c == '$') {
            const size_t len = dollar_tag_length(script, i);
            if (len > 0) {
                has_code = true;
                const std::string_view tag = script.substr(i, len);
                const size_t close = script.find(tag, i + len);
                i = close == std::string_view::npos ? n : close + len;
                continue;
            }
        }
        if (c == ';') {
            finish(i);
            start = i + 1;
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            has_code = true;
        }
        ++i;
    }
    finish(n);
    return out;
}

} // namespace kernels

#include "kernels/query_grammar.hpp"

#include <array>
#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace kernels::query_grammar {

namespace {

enum class Kind { Name, Quoted, Number, Text, Op, End };

struct Token {
    Kind kind;
    std::string text;
    std::size_t at;
};

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || std::isdigit(c); }

std::string where(std::size_t at) { return " at position " + std::to_string(at); }

// Operators longest first, so "**" is not read as two "*".
constexpr std::array<std::string_view, 20> kOperators = {"**", "//", "==", "!=", "<=", ">=", "<",
                                                         ">",  "+",  "-",  "*",  "/",  "%",  "~",
                                                         "&",  "|",  "(",  ")",  "[",  "]"};

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (name_start(c)) {
            while (i < s.size() && name_char(static_cast<unsigned char>(s[i]))) {
                ++i;
            }
            tokens.push_back({Kind::Name, std::string(s.substr(start, i - start)), start});
            continue;
        }
        if (c == '`') {
            const std::size_t close = s.find('`', i + 1);
            if (close == std::string_view::npos) {
                throw Refused("unclosed back-quoted name" + where(start));
            }
            if (close == i + 1) {
                throw Refused("empty back-quoted name" + where(start));
            }
            tokens.push_back({Kind::Quoted, std::string(s.substr(i + 1, close - i - 1)), start});
            i = close + 1;
            continue;
        }
        if (std::isdigit(c) ||
            (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            while (i < s.size() &&
                   (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '.')) {
                ++i;
            }
            if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
                ++i;
                if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
                    ++i;
                }
                if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
                    throw Refused("malformed number" + where(start));
                }
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
                    ++i;
                }
            }
            // A letter or a second decimal point glued to a number (1.5.real, 3j, 0x1f) is
            // not a plain number.
            const std::string_view number = s.substr(start, i - start);
            if ((i < s.size() && name_char(static_cast<unsigned char>(s[i]))) ||
                number.find('.') != number.rfind('.')) {
                throw Refused("malformed number" + where(start));
            }
            tokens.push_back({Kind::Number, std::string(number), start});
            continue;
        }
        if (c == '\'' || c == '"') {
            ++i;
            while (i < s.size() && s[i] != static_cast<char>(c)) {
                if (s[i] == '\n') {
                    break;
                }
                i += s[i] == '\\' ? 2 : 1;
            }
            if (i >= s.size() || s[i] != static_cast<char>(c)) {
                throw Refused("unclosed text" + where(start));
            }
            ++i;
            tokens.push_back({Kind::Text, std::string(s.substr(start, i - start)), start});
            continue;
        }
        bool matched = false;
        for (std::string_view op : kOperators) {
            if (s.substr(i, op.size()) == op) {
                tokens.push_back({Kind::Op, std::string(op), start});
                i += op.size();
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }
        if (c == ',') {
            tokens.push_back({Kind::Op, ",", start});
            ++i;
            continue;
        }
        if (c == '.') {
            throw Refused("attribute access is not allowed" + where(start));
        }
        if (c == '@') {
            throw Refused("'@' names are not allowed" + where(start));
        }
        throw Refused(std::string("unexpected character '") + static_cast<char>(c) + "'" +
                      where(start));
    }
    tokens.push_back({Kind::End, "", s.size()});
    return tokens;
}

// Deep nesting is refused rather than allowed to exhaust the stack.
constexpr int kMaxDepth = 200;

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    void parse() {
        expression();
        if (peek().kind != Kind::End) {
            unexpected();
        }
    }

private:
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;

    struct Nest {
        Parser &p;
        explicit Nest(Parser &parser) : p(parser) {
            if (++p.depth_ > kMaxDepth) {
                throw Refused("the expression is nested too deeply");
            }
        }
        ~Nest() { --p.depth_; }
    };

    const Token &peek(std::size_t ahead = 0) const {
        return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
    }
    bool is_op(const char *op, std::size_t ahead = 0) const {
        return peek(ahead).kind == Kind::Op && peek(ahead).text == op;
    }
    bool is_word(const char *word, std::size_t ahead = 0) const {
        return peek(ahead).kind == Kind::Name && peek(ahead).text == word;
    }
    [[noreturn]] void unexpected() const {
        const Token &t = peek();
        if (t.kind == Kind::End) {
            throw Refused("the expression ends too early");
        }
        if (t.kind == Kind::Op && t.text == "(") {
            throw Refused("calls are not allowed" + where(t.at));
        }
        if (t.kind == Kind::Op && t.text == "[") {
            throw Refused("subscripts are not allowed" + where(t.at));
        }
        throw Refused("unexpected '" + t.text + "'" + where(t.at));
    }
    void expect(const char *op) {
        if (!is_op(op)) {
            unexpected();
        }
        ++pos_;
    }

    void expression() {
        Nest nest(*this);
        disjunct();
        while (is_word("or") || is_op("|")) {
            ++pos_;
            disjunct();
        }
    }
    void disjunct() {
        negation();
        while (is_word("and") || is_op("&")) {
            ++pos_;
            negation();
        }
    }
    void negation() {
        Nest nest(*this);
        if (is_word("not")) {
            ++pos_;
            negation();
            return;
        }
        comparison();
    }
    bool comparison_operator() {
        for (const char *op : {"==", "!=", "<", "<=", ">", ">="}) {
            if (is_op(op)) {
                ++pos_;
                return true;
            }
        }
        if (is_word("in")) {
            ++pos_;
            return true;
        }
        if (is_word("not") && is_word("in", 1)) {
            pos_ += 2;
            return true;
        }
        return false;
    }
    void comparison() {
        sum();
        while (comparison_operator()) {
            sum();
        }
    }
    void sum() {
        product();
        while (is_op("+") || is_op("-")) {
            ++pos_;
            product();
        }
    }
    void product() {
        unary();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            ++pos_;
            unary();
        }
    }
    void unary() {
        Nest nest(*this);
        if (is_op("-") || is_op("+") || is_op("~")) {
            ++pos_;
            unary();
            return;
        }
        atom();
        if (is_op("**")) {
            ++pos_;
            unary();
        }
    }

    // Words that the condition language reserves; any other word names a column.
    static bool reserved(const std::string &word) {
        for (const char *w :
             {"and",    "or",       "not",      "in",     "is",     "lambda", "if",
              "else",   "for",      "None",     "import", "def",    "class",  "yield",
              "await",  "async",    "del",      "global", "return", "while",  "with",
              "assert", "from",     "pass",     "raise",  "try",    "except", "finally",
              "break",  "continue", "nonlocal", "as",     "elif"}) {
            if (word == w) {
                return true;
            }
        }
        return false;
    }

    bool constant() {
        const Token &t = peek();
        if (t.kind == Kind::Number ||
            (t.kind == Kind::Name && (t.text == "True" || t.text == "False"))) {
            ++pos_;
            return true;
        }
        if (t.kind == Kind::Text) {
            while (peek().kind == Kind::Text) {
                ++pos_;
            }
            return true;
        }
        if ((is_op("-") || is_op("+")) && peek(1).kind == Kind::Number) {
            pos_ += 2;
            return true;
        }
        return false;
    }
    // constants := constant ("," constant)* ","? up to `close`; answers how many.
    int constants(const char *close) {
        int count = 0;
        while (!is_op(close)) {
            if (!constant()) {
                throw Refused("a list may hold only numbers, texts and booleans" +
                              where(peek().at));
            }
            ++count;
            if (is_op(",")) {
                ++pos_;
            } else if (!is_op(close)) {
                unexpected();
            }
        }
        ++pos_;
        return count;
    }

    void atom() {
        const Token &t = peek();
        switch (t.kind) {
        case Kind::Name:
            if (reserved(t.text)) {
                throw Refused("'" + t.text + "' is not allowed here" + where(t.at));
            }
            ++pos_;
            break;
        case Kind::Quoted:
        case Kind::Number:
            ++pos_;
            break;
        case Kind::Text:
            while (peek().kind == Kind::Text) {
                ++pos_;
            }
            break;
        case Kind::Op:
            if (t.text == "[") {
                ++pos_;
                constants("]");
            } else if (t.text == "(") {
                // A tuple of constants, or a parenthesised expression.
                const std::size_t start = pos_;
                ++pos_;
                bool tuple = false;
                if (is_op(")")) {
                    tuple = true;
                    ++pos_;
                } else if (constant() && is_op(",")) {
                    pos_ = start + 1;
                    constants(")");
                    tuple = true;
                }
                if (!tuple) {
                    pos_ = start + 1;
                    expression();
                    expect(")");
                }
            } else {
                unexpected();
            }
            break;
        default:
            unexpected();
        }
        // What follows an operand must be an operator: "(" would call it, "[" subscript it.
        if (is_op("(") || is_op("[")) {
            unexpected();
        }
    }
};

} // namespace

std::optional<std::string> check(std::string_view text) {
    try {
        std::vector<Token> tokens = tokenize(text);
        if (tokens.size() == 1) {
            return "the expression is empty";
        }
        Parser(std::move(tokens)).parse();
    } catch (const Refused &refused) {
        return std::string(refused.what());
    }
    return std::nullopt;
}

} // namespace kernels::query_grammar

/*
 * Recursive-descent parser that turns JSON text into a tree of JsonValue, plus accessors that read
 * the tree. JsonValue::parse() runs a JsonParser over the text; parseValue() chooses by the first
 * character, and parseArray() and parseObject() call it again one level deeper. The parsing
 * methods share the position pos_, which only moves forward, and a failure travels up as false
 * through each caller. The accessors are lenient instead: a missing member or an unfit number
 * gives a substitute, not an error.
 */
#include "json.h"

#include <cmath>
#include <cstdlib>

namespace standin {

namespace {
// Bounds the recursion, and with it the stack that nested text can use. The top value has depth 0,
// so a value at depth 64 is accepted and one at 65 refused.
const int kMaxDepth = 64;
}

// Good for one document: pos_ and error_ are not reset. The text is held by reference and must
// outlive the parser.
class JsonParser
{
public:
    explicit JsonParser(const std::string &text) : s_(text) {}

    bool parseDocument(JsonValue *out, std::string *error)
    {
        skipSpace();
        // The comma expression runs only after a value was parsed: it skips trailing space, then
        // demands the end of the text. "{} x" fails here at offset 3.
        if (!parseValue(out, 0) || (skipSpace(), pos_ != s_.size())) {
            // Still empty only when the value itself was fine and something followed it.
            if (error_.empty())
                error_ = "unexpected trailing characters";
            if (error)
                *error = error_ + " at offset " + std::to_string(pos_);
            return false;
        }
        return true;
    }

private:
    // Keeps the first message, the one closest to the cause. The constant false lets callers write
    // "return fail(...)".
    bool fail(const char *what)
    {
        if (error_.empty())
            error_ = what;
        return false;
    }

    // Just the four characters JSON counts as space; isspace() would take more and depends on the
    // locale.
    void skipSpace()
    {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Moves pos_ only on a full match, so an error offset points at the start of the word. What
    // follows is left to the caller: in "truex" the x is refused there.
    bool literal(const char *word)
    {
        size_t i = 0;
        while (word[i]) {
            if (pos_ + i >= s_.size() || s_[pos_ + i] != word[i])
                return fail("invalid literal");
            ++i;
        }
        pos_ += i;
        return true;
    }

    // Expects pos_ on the value's first character, space already skipped, and a fresh v, because
    // strings and arrays are appended to. After a failure v may be half filled and must be
    // dropped.
    bool parseValue(JsonValue *v, int depth)
    {
        if (depth > kMaxDepth)
            return fail("nesting too deep");
        if (pos_ >= s_.size())
            return fail("unexpected end of text");
        const char c = s_[pos_];
        if (c == '{')
            return parseObject(v, depth);
        if (c == '[')
            return parseArray(v, depth);
        if (c == '"') {
            v->type_ = JsonValue::String;
            return parseString(&v->string_);
        }
        if (c == 't') {
            v->type_ = JsonValue::Bool;
            v->bool_ = true;
            return literal("true");
        }
        if (c == 'f') {
            v->type_ = JsonValue::Bool;
            v->bool_ = false;
            return literal("false");
        }
        if (c == 'n') {
            v->type_ = JsonValue::Null;
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return parseNumber(v);
        return fail("unexpected character");
    }

    // Checks the form by hand before converting, since strtod() alone would accept a prefix: "1."
    // and "1e" are errors here, not 1.
    bool parseNumber(JsonValue *v)
    {
        const size_t start = pos_;
        if (s_[pos_] == '-')
            ++pos_;
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
                ++pos_;
            return pos_ > from;
        };
        if (!digits())
            return fail("invalid number");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits())
                return fail("invalid number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            if (!digits())
                return fail("invalid number");
        }
        v->type_ = JsonValue::Number;
        v->number_ = std::strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
        // Too large an exponent, as in 1e999, makes strtod() return infinity.
        if (!std::isfinite(v->number_))
            return fail("number out of range");
        return true;
    }

    // Expects a code point that is no surrogate, which parseString() sees to. 0x20AC takes the
    // three-byte branch and becomes E2 82 AC.
    static void appendUtf8(std::string *out, unsigned cp)
    {
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xE0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(char(0xF0 | (cp >> 18)));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    bool hex4(unsigned *cp)
    {
        if (pos_ + 4 > s_.size())
            return fail("truncated \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                return fail("invalid \\u escape");
        }
        *cp = v;
        return true;
    }

    // Starts on the opening quote and ends just past the closing one. Appends without clearing, so
    // out must come in empty.
    bool parseString(std::string *out)
    {
        ++pos_; // opening quote
        while (true) {
            if (pos_ >= s_.size())
                return fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"')
                return true;
            // Without the cast, bytes of 0x80 and up would be negative where char is signed and be
            // refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character in string");
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (pos_ >= s_.size())
                return fail("unterminated string");
            const char e = s_[pos_++];
            switch (e) {
            case '"':
                out->push_back('"');
                break;
            case '\\':
                out->push_back('\\');
                break;
            case '/':
                out->push_back('/');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                unsigned cp;
                if (!hex4(&cp))
                    return false;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    unsigned low;
                    if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                        return fail("unpaired surrogate");
                    pos_ += 2;
                    if (!hex4(&low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail("unpaired surrogate");
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("unpaired surrogate");
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                return fail("invalid escape");
            }
        }
    }

    bool parseArray(JsonValue *v, int depth)
    {
        v->type_ = JsonValue::Array;
        ++pos_;
        skipSpace();
        // The empty array is settled here because the loop insists on a value each time round,
        // which is also why "[1,]" fails.
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            JsonValue item;
            skipSpace();
            if (!parseValue(&item, depth + 1))
                return false;
            v->array_.push_back(std::move(item));
            skipSpace();
            if (pos_ >= s_.size())
                return fail("unterminated array");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected , or ] in array");
        }
    }

    bool parseObject(JsonValue *v, int depth)
    {
        v->type_ = JsonValue::Object;
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '"')
                return fail("expected a member name");
            std::string key;
            if (!parseString(&key))
                return false;
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':')
                return fail("expected : after a member name");
            ++pos_;
            skipSpace();
            JsonValue item;
            if (!parseValue(&item, depth + 1))
                return false;
            // A repeated name overwrites the earlier value: {"a":1,"a":2} keeps 2.
            v->object_[key] = std::move(item);
            skipSpace();
            if (pos_ >= s_.size())
                return fail("unterminated object");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected , or } in object");
        }
    }

    const std::string &s_;
    size_t pos_ = 0;
    std::string error_;
};

int JsonValue::toInt(int fallback) const
{
    // Tested before the cast, as converting a double outside int's range is undefined. Fractions
    // are cut toward zero: 2.9 gives 2.
    if (type_ != Number || number_ < -2147483648.0 || number_ > 2147483647.0)
        return fallback;
    return int(number_);
}

// Returns a shared null value for an absent name, so lookups can be chained without checking each
// step. A found value is a reference into this object and lives no longer than it.
const JsonValue &JsonValue::operator[](const std::string &key) const
{
    static const JsonValue null;
    const auto it = object_.find(key);
    return it == object_.end() ? null : it->second;
}

bool JsonValue::parse(const std::string &text, JsonValue *out, std::string *error)
{
    // Parsed into a local first, so a failure leaves *out untouched.
    JsonValue v;
    JsonParser p(text);
    if (!p.parseDocument(&v, error))
        return false;
    *out = std::move(v);
    return true;
}

} // namespace standin

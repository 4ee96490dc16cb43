/*
 * Holds a parsed JSON value as a tagged tree: type_ tells which payload field counts, and arrays
 * and objects own their children by value. Reading is lenient, since the typed getters give the
 * caller's fallback on a mismatch instead of failing; code that must refuse a wrong type asks
 * isNumber() and the like first.
 */
#ifndef STANDIN_JSON_H
#define STANDIN_JSON_H

#include <map>
#include <string>
#include <vector>

namespace standin {

// Just enough JSON for scenario files.
class JsonValue
{
public:
    enum Type { Null, Bool, Number, String, Array, Object };

    Type type() const { return type_; }
    bool isNull() const { return type_ == Null; }
    bool isBool() const { return type_ == Bool; }
    bool isNumber() const { return type_ == Number; }
    bool isString() const { return type_ == String; }
    bool isArray() const { return type_ == Array; }
    bool isObject() const { return type_ == Object; }

    bool toBool(bool fallback = false) const { return type_ == Bool ? bool_ : fallback; }
    double toNumber(double fallback = 0) const { return type_ == Number ? number_ : fallback; }
    int toInt(int fallback = 0) const;
    std::string toString(const std::string &fallback = std::string()) const
    {
        return type_ == String ? string_ : fallback;
    }
    // Both return references into this value, so they last no longer than it does; neither checks
    // type_.
    const std::vector<JsonValue> &items() const { return array_; }
    const std::map<std::string, JsonValue> &members() const { return object_; }
    bool has(const std::string &key) const { return object_.count(key) != 0; }
    // A null value when absent or when this is not an object.
    const JsonValue &operator[](const std::string &key) const;

    // On failure returns false and says where in *error.
    static bool parse(const std::string &text, JsonValue *out, std::string *error);

private:
    // The class has no setters, so the parser needs friendship to fill in the fields.
    friend class JsonParser;
    Type type_ = Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<JsonValue> array_;
    std::map<std::string, JsonValue> object_;
};

} // namespace standin

#endif

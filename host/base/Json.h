// A small JSON writer: objects, arrays, strings, numbers and booleans, with
// commas, nesting and escaping kept right in one place, so that no output is
// made by pasting text together.
//
//   JsonWriter j;
//   j.beginObject().key("width").value(320).key("layers").beginArray();
//   ... j.endArray().endObject();
//   std::string text = j.text();   // indented two spaces a level
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

class JsonWriter {
  public:
    // compact: no line breaks or indentation (one value per line for
    // tools that read JSON lines).
    explicit JsonWriter(bool compact = false) : compact_(compact) {}

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);
    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(int64_t number);
    JsonWriter& value(uint64_t number);
    JsonWriter& value(int32_t number) { return value(static_cast<int64_t>(number)); }
    JsonWriter& value(uint32_t number) { return value(static_cast<uint64_t>(number)); }
    JsonWriter& value(double number);
    JsonWriter& value(bool flag);
    JsonWriter& null();

    // The text so far, with a line break after the outermost value.
    std::string text() const { return out_ + (depth_.empty() && !out_.empty() && !compact_ ? "\n" : ""); }

  private:
    void beforeValue();
    void open(char bracket);
    void close(char bracket);
    void newline();

    struct Level {
        bool object;
        bool empty = true;
    };
    bool compact_;
    bool afterKey_ = false;
    std::vector<Level> depth_;
    std::string out_;
};

// The text as a JSON string, quotes included: control characters, quotes and
// backslashes escaped; everything else (UTF-8) as it is.
std::string jsonQuoted(std::string_view text);

}  // namespace qvl

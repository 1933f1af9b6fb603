#pragma once

// Reading JSON text that comes from outside (the service's answers). Every failure is a
// FormatError whose text begins with the name of what was read, e.g. "ответ сервера".

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/profile.h"

namespace zolvo {

// Deeper than any document of the service. The limit keeps later recursion over a parsed value
// (comparison, serialisation) from exhausting the stack, and a hostile body of nested brackets
// from filling memory; it is checked before parsing, in time linear in the text.
constexpr int kMaxJsonDepth = 64;

// The value of `text`, which must be one complete JSON text. FormatError for text that is no
// JSON, nests deeper than kMaxJsonDepth, or holds a number beyond the range of a double.
Json parseJsonText(std::string_view text, std::string_view what);

// Runs `read`, which reads `text` with the JSON library, with the checks and error texts of
// parseJsonText.
void readJsonText(std::string_view text, std::string_view what, const std::function<void()>& read);

// Appends `text`, which must be valid JSON, to `out` without the white space between its tokens.
void appendMinifiedJson(std::string_view text, std::string& out);

// Builds a value from the JSON library's parse events (its SAX interface) in time linear in the
// text. The library's own parser looks up every key it adds to an ordered object, which is
// quadratic in the keys of one object. A repeated key keeps its first place and takes the later
// value, as with the library's parser.
class JsonTreeBuilder {
 public:
  bool null() { return value(nullptr); }
  bool boolean(bool truth) { return value(truth); }
  bool number_integer(Json::number_integer_t number) { return value(number); }
  bool number_unsigned(Json::number_unsigned_t number) { return value(number); }
  bool number_float(Json::number_float_t number, const std::string&) { return value(number); }
  bool string(std::string& text) { return value(text); }
  bool binary(Json::binary_t& bytes) { return value(Json::binary(std::move(bytes))); }
  bool start_object(std::size_t);
  bool key(std::string& name);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  // The library's error, raised as it is.
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

  // Adds a whole value at the current place.
  bool value(Json item);
  // The value built; complete once the parse has ended without an error.
  Json& tree() { return _tree; }

 private:
  struct _Open {
    Json* container;
    // Member positions by key, made once an object has grown past a few members.
    std::unordered_map<std::string, std::size_t> index;
  };
  Json* _place(Json item);

  Json _tree;
  std::vector<_Open> _open;
  std::string _key;
};

}  // namespace zolvo

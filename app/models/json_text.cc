#include "models/json_text.h"

#include <string>

namespace zolvo {

namespace {

[[noreturn]] void fail(std::string_view what, std::string_view reason) {
  throw FormatError(std::string(what) + std::string(reason));
}

// Walks JSON text byte by byte and tells which bytes stand outside strings (a string's quotes
// count as inside).
class OutsideStrings {
 public:
  bool outside(char c) {
    if (_inString) {
      if (_escaped) {
        _escaped = false;
      } else if (c == '\\') {
        _escaped = true;
      } else if (c == '"') {
        _inString = false;
      }
      return false;
    }
    if (c == '"') {
      _inString = true;
      return false;
    }
    return true;
  }

 private:
  bool _inString = false;
  bool _escaped = false;
};

// The deepest nesting of arrays and objects, counted outside strings. Malformed text may be
// miscounted; the parser rejects it afterwards.
void checkDepth(std::string_view text, std::string_view what) {
  int depth = 0;
  OutsideStrings scan;
  for (char c : text) {
    if (!scan.outside(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) fail(what, ": слишком глубокая вложенность");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// Below this many members a key is looked up by walking the object.
constexpr std::size_t kIndexedMembers = 16;

}  // namespace

void readJsonText(std::string_view text, std::string_view what, const std::function<void()>& read) {
  checkDepth(text, what);
  try {
    read();
  } catch (const Json::parse_error& e) {
    fail(what, " — не JSON (байт " + std::to_string(e.byte) + ")");
  } catch (const Json::out_of_range&) {
    // A number such as 1e400 that no double holds.
    fail(what, ": число вне допустимого диапазона");
  }
}

Json parseJsonText(std::string_view text, std::string_view what) {
  JsonTreeBuilder builder;
  readJsonText(text, what, [&] { Json::sax_parse(text.begin(), text.end(), &builder); });
  return std::move(builder.tree());
}

void appendMinifiedJson(std::string_view text, std::string& out) {
  OutsideStrings scan;
  for (char c : text) {
    if (scan.outside(c) && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    out += c;
  }
}

Json* JsonTreeBuilder::_place(Json item) {
  if (_open.empty()) {
    _tree = std::move(item);
    return &_tree;
  }
  _Open& open = _open.back();
  if (open.container->is_array()) {
    auto& elements = open.container->get_ref<Json::array_t&>();
    elements.push_back(std::move(item));
    return &elements.back();
  }
  // The ordered object is a vector of members: appended here, looked up through the index.
  Json::object_t::Container& members = open.container->get_ref<Json::object_t&>();
  std::size_t found = members.size();
  if (!open.index.empty()) {
    auto at = open.index.find(_key);
    if (at != open.index.end()) found = at->second;
  } else {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == _key) {
        found = i;
        break;
      }
    }
  }
  if (found < members.size()) {
    members[found].second = std::move(item);
    return &members[found].second;
  }
  if (!open.index.empty()) {
    open.index.emplace(_key, members.size());
  } else if (members.size() + 1 == kIndexedMembers) {
    for (std::size_t i = 0; i < members.size(); ++i) open.index.emplace(members[i].first, i);
    open.index.emplace(_key, members.size());
  }
  members.emplace_back(std::move(_key), std::move(item));
  return &members.back().second;
}

bool JsonTreeBuilder::value(Json item) {
  _place(std::move(item));
  return true;
}

bool JsonTreeBuilder::start_object(std::size_t) {
  _open.push_back({_place(Json::object()), {}});
  return true;
}

bool JsonTreeBuilder::key(std::string& name) {
  _key = name;
  return true;
}

bool JsonTreeBuilder::end_object() {
  _open.pop_back();
  return true;
}

bool JsonTreeBuilder::start_array(std::size_t) {
  _open.push_back({_place(Json::array()), {}});
  return true;
}

bool JsonTreeBuilder::end_array() {
  _open.pop_back();
  return true;
}

}  // namespace zolvo

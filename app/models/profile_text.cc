// Profile::fromText: one pass of the JSON library's parser over the text. The parts of the
// profile outside its endpoints become a tree as usual; each endpoint object becomes its record
// at once, from its minified text and its typed fields (profile_tree.h), and the profile's
// readers take the records from there, with the same checks and error texts as for a parsed
// document.
#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "models/json_text.h"
#include "models/profile.h"
#include "models/profile_tree.h"

namespace zolvo {

namespace {

// A pointer over the text that tells how far the parser has read, for the byte range of each
// endpoint object.
class TrackedChar {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedChar(const char* at, const char** reached) : _at(at), _reached(reached) {}
  reference operator*() const { return *_at; }
  TrackedChar& operator++() {
    *_reached = ++_at;
    return *this;
  }
  TrackedChar operator++(int) {
    TrackedChar before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedChar& other) const { return _at == other._at; }

 private:
  const char* _at;
  const char** _reached;
};

// What a container is in the profile, as far as finding its endpoints goes.
enum class Place { other, root, serverList, chainList, server, chain, endpointList };

class ProfileEvents {
 public:
  explicit ProfileEvents(const char* const& reached) : _reached(reached) {}

  bool null() { return _scalar(nullptr); }
  bool boolean(bool truth) { return _scalar(truth); }
  bool number_integer(Json::number_integer_t number) { return _scalar(number); }
  bool number_unsigned(Json::number_unsigned_t number) { return _scalar(number); }
  bool number_float(Json::number_float_t number, const std::string&) { return _scalar(number); }
  bool string(std::string& text) { return _scalar(text); }
  bool binary(Json::binary_t& bytes) { return _scalar(Json::binary(std::move(bytes))); }

  bool start_object(std::size_t size) {
    if (_depth > 0) return _startInside(Json::object());
    const Place parent = _places.empty() ? Place::other : _places.back();
    if (parent == Place::endpointList) {
      // The parser has just read the object's opening brace.
      _depth = 1;
      _start = _reached - 1;
      _fields = Json::object();
      _fields.get_ref<Json::object_t&>().reserve(profile_tree::kFieldKeys.size() + 1);
      return true;
    }
    Place place = Place::other;
    if (_places.empty()) place = Place::root;
    if (parent == Place::serverList) place = Place::server;
    if (parent == Place::chainList) place = Place::chain;
    _places.push_back(place);
    return _tree.start_object(size);
  }

  bool key(std::string& name) {
    if (_depth == 1) {
      _fieldKey = std::find(profile_tree::kFieldKeys.begin(), profile_tree::kFieldKeys.end(),
                            name) != profile_tree::kFieldKeys.end();
      _key = name;
      return true;
    }
    if (_depth > 1) return true;
    _key = name;
    return _tree.key(name);
  }

  bool end_object() {
    if (_depth > 1) {
      --_depth;
      return true;
    }
    if (_depth == 1) {
      _depth = 0;
      // The parser has just read the closing brace.
      const std::string_view object(_start, static_cast<std::size_t>(_reached - _start));
      if (!object.starts_with('{') || !object.ends_with('}')) {
        throw std::logic_error("the parser read ahead of an endpoint object");
      }
      try {
        _endpoints.emplace_back(_fields, std::string(), "");
      } catch (const FormatError&) {
        return _tree.value(std::move(_fields));
      }
      const std::size_t begin = _texts.size();
      appendMinifiedJson(object, _texts);
      _spans.emplace_back(begin, _texts.size() - begin);
      return _tree.value(Json::binary({}, _endpoints.size() - 1));
    }
    _places.pop_back();
    return _tree.end_object();
  }

  bool start_array(std::size_t size) {
    if (_depth > 0) return _startInside(Json::array());
    const Place parent = _places.empty() ? Place::other : _places.back();
    Place place = Place::other;
    if (parent == Place::root && _key == "servers") place = Place::serverList;
    if (parent == Place::root && _key == "chains") place = Place::chainList;
    if ((parent == Place::server && _key == "endpoints") ||
        (parent == Place::chain && _key == "hops")) {
      place = Place::endpointList;
    }
    _places.push_back(place);
    return _tree.start_array(size);
  }

  bool end_array() {
    if (_depth > 1) {
      --_depth;
      return true;
    }
    _places.pop_back();
    return _tree.end_array();
  }

  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return _tree.parse_error(position, token, error);
  }

  Json& tree() { return _tree.tree(); }
  // The records, each with its text. The texts are collected apart while the parser runs and
  // only now given to their records, one after another: made between the parser's short-lived
  // allocations, they would pin pages of freed memory for as long as the profile lives.
  std::vector<EndpointConfig>& endpoints() {
    for (std::size_t i = 0; i < _spans.size(); ++i) {
      _endpoints[i].text.assign(_texts, _spans[i].first, _spans[i].second);
    }
    _texts = std::string();
    _spans = {};
    return _endpoints;
  }

 private:
  // A value becomes a tree only where it is kept.
  template <typename Value>
  bool _scalar(Value&& item) {
    if (_depth == 0) return _tree.value(Json(std::forward<Value>(item)));
    if (_depth == 1 && _fieldKey) _fields[_key] = std::forward<Value>(item);
    return true;
  }

  // An array or object inside an endpoint: only its type matters, and only for a typed field.
  bool _startInside(Json empty) {
    if (_depth == 1 && _fieldKey) _fields[_key] = std::move(empty);
    ++_depth;
    return true;
  }

  const char* const& _reached;
  JsonTreeBuilder _tree;
  std::vector<Place> _places;
  std::string _key;
  // Inside an endpoint object: its nesting (1 for the object itself), where it began, and its
  // typed fields so far.
  int _depth = 0;
  const char* _start = nullptr;
  bool _fieldKey = false;
  Json _fields;
  std::vector<EndpointConfig> _endpoints;
  std::string _texts;
  std::vector<std::pair<std::size_t, std::size_t>> _spans;
};

}  // namespace

Profile Profile::fromText(std::string_view text, std::string_view what) {
  const char* reached = text.data();
  ProfileEvents events(reached);
  readJsonText(text, what, [&] {
    Json::sax_parse(TrackedChar(text.data(), &reached),
                    TrackedChar(text.data() + text.size(), &reached), &events);
  });
  const Json& tree = events.tree();
  if (!tree.is_object()) throw FormatError(std::string(what) + " — не объект JSON");
  return profile_tree::read(tree, &events.endpoints());
}

}  // namespace zolvo

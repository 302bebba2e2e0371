/*
 * Turns the parser's event stream into a document tree. Each value is moved to its place as it
 * arrives: the root, the end of the innermost open array, or the member whose key came just
 * before. A stack of pointers tracks the open containers, and a syntax error leaves by exception,
 * so the root is returned only after a complete parse.
 */
#include "common/json_file.hpp"

#include "common/file_util.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Builds the document like the library's own builder, but moves strings.
class TMovingBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit TMovingBuilder(Json& root) : root_(root) {}

  bool null() override { return Add(nullptr); }
  bool boolean(bool value) override { return Add(value); }
  bool number_integer(number_integer_t value) override { return Add(value); }
  bool number_unsigned(number_unsigned_t value) override { return Add(value); }
  bool number_float(number_float_t value, const string_t&) override { return Add(value); }
  bool string(string_t& value) override { return Add(std::move(value)); }
  bool binary(binary_t& value) override { return Add(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool key(string_t& value) override {
    // Kept until the member's value arrives, which is the next event that places something.
    key_ = std::move(value);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Thrown as its own type, as the library's parser does.
    if (const auto* parse = dynamic_cast<const Json::parse_error*>(&error)) throw *parse;
    if (const auto* range = dynamic_cast<const Json::out_of_range*>(&error)) throw *range;
    throw std::runtime_error(error.what());
  }

 private:
  // The new value's place: the root, the end of an array, or the last key.
  Json* Place(Json&& value) {
    if (stack_.empty()) {
      // Nothing is open, so this is the document's single top-level value.
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated key finds its existing slot and the later value wins: {"a":1,"a":2} ends with 2.
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool Add(Json&& value) {
    Place(std::move(value));
    return true;
  }
  bool Open(Json&& container) {
    // The pointer stays valid because a parent gets no new element while its child is open; an
    // array can move its elements only after the child is closed and popped.
    stack_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

Json ParseJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFileError("cannot open " + path + ": " + std::strerror(errno));
  Json root;
  TMovingBuilder builder(root);
  Json::sax_parse(in, &builder);
  return root;
}

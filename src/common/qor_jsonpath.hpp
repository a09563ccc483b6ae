// A small JSONPath evaluator for paths written from the root: parse once,
// evaluate over any number of documents.
//
// Grammar: "$" followed by any number of steps:
//   .name  ['name']  ["name"]   member of an object (bracket keys take any
//                               text, with JSON-style backslash escapes)
//   [n]  [-n]                   array element (negative counts from the end)
//   .*  [*]                     every member value / element
//   ..name  ..*  ..[...]        the step applied to the node and every node
//                               below it
// Blanks are allowed inside brackets. Everything else (filters, scripts,
// slices, unions, relative paths) is a JsonPathError when parsing.
//
// Values come back in document order (object members in their stored order,
// descent depth-first before the next sibling) as pointers into the
// evaluated document, which must outlive them. An evaluation whose working
// set grows past `kMaxNodes` raises JsonPathError instead of running away on
// a hostile path. A parsed JsonPath is immutable: thread-safe to share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

QOR_DEFINE_PY_ERROR(JsonPathError, ValueError);

class JsonPath {
 public:
  // The most nodes one step may hold or yield during an evaluation.
  static constexpr std::size_t kMaxNodes = 100'000;

  // Raises JsonPathError naming the offending position.
  static JsonPath parse(std::string_view text);

  // Every value the path finds in `document`, in document order.
  std::vector<const Json*> find(const Json& document) const;

  const std::string& text() const { return text_; }

 private:
  enum class Kind { Member, Index, Wildcard };
  struct Step {
    Kind kind = Kind::Member;
    bool descend = false;
    std::string name;     // Member
    long long index = 0;  // Index
  };

  JsonPath() = default;
  std::string text_;
  std::vector<Step> steps_;
};

}  // namespace qor

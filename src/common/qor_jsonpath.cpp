/*
 * Compiles a JSONPath string into a list of steps, then runs those steps over a document.
 * PathParser is a byte cursor that JsonPath::parse drives one step at a time; a syntax error
 * throws with the cursor's offset. JsonPath::find starts with the root as its working set, and
 * each step replaces that set with the nodes it selects, so results point into the document. One
 * Budget spans the whole call and push_result caps each step's output, which bounds the work done.
 */
#include "common/qor_jsonpath.hpp"

#include <charconv>
#include <limits>

namespace qor {
namespace {

// Work budget of one evaluation: edges visited by descents and wildcards.
constexpr std::size_t kMaxVisits = 10 * JsonPath::kMaxNodes;

// Keeps a view, so the text must outlive the parser. pos_ counts bytes from zero and stays at or
// below the text's size.
class PathParser {
 public:
  explicit PathParser(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(std::string_view what) const {
    throw JsonPathError("Invalid JsonPath at position " + std::to_string(pos_) + ": " + std::string(what));
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool eat(char c) {
    // The at_end() test matters because peek() returns '\0' at the end, which would match a
    // request for a real NUL byte.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  void skip_blanks() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Bytes from 0x80 up pass, so a UTF-8 name works after a dot without decoding. A name with a
  // space or a dot in it needs the quoted bracket form.
  static bool is_name_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-' ||
           u >= 0x80;
  }

  std::string dotted_name() {
    const std::size_t start = pos_;
    while (!at_end() && is_name_char(text_[pos_])) ++pos_;
    if (pos_ == start) fail("expected a member name or '*'");
    return std::string(text_.substr(start, pos_ - start));
  }

  unsigned hex4() {
    if (pos_ + 4 > text_.size()) fail("short \\u escape");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("bad \\u escape");
      }
    }
    return value;
  }

  std::string quoted(char quote) {
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated quoted name");
      const char c = text_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) fail("unterminated escape");
      const char e = text_[pos_++];
      switch (e) {
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            const std::size_t saved = pos_;
            pos_ += 2;
            const unsigned low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = saved;
            }
          }
          utf8_append(out, cp);
          break;
        }
        default: fail("unknown escape");
      }
    }
  }

  // The scan admits a lone "-" or too many digits; from_chars then rejects both. The cursor
  // returns to the start first, so the error names where the number begins.
  long long index() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    long long value = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) {
      pos_ = start;
      fail("expected an array index");
    }
    return value;
  }

  // After "[": a quoted name, "*" or an index, then "]".
  template <class Step, class Kind>
  void bracket(Step& step) {
    // Step and Kind are private to JsonPath, so parse passes them in as template arguments.
    skip_blanks();
    const char c = peek();
    if (c == '\'' || c == '"') {
      ++pos_;
      step.kind = Kind::Member;
      step.name = quoted(c);
    } else if (c == '*') {
      ++pos_;
      step.kind = Kind::Wildcard;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      step.kind = Kind::Index;
      step.index = index();
    } else {
      fail("filters, scripts and slices are not supported");
    }
    skip_blanks();
    if (!eat(']')) fail("expected ']'");
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Blanks may also stand before "$" and between steps, so "$ .a [0]" parses. A bare "$" yields no
// steps, and find then returns the root itself.
JsonPath JsonPath::parse(std::string_view text) {
  JsonPath path;
  path.text_ = std::string(text);
  PathParser p(text);
  p.skip_blanks();
  if (!p.eat('$')) p.fail("a path begins with '$'");
  while (true) {
    p.skip_blanks();
    if (p.at_end()) break;
    Step step;
    if (p.eat('.')) {
      if (p.eat('.')) {
        step.descend = true;
        if (p.eat('[')) {
          p.bracket<Step, Kind>(step);
          path.steps_.push_back(std::move(step));
          continue;
        }
      }
      if (p.eat('*')) {
        step.kind = Kind::Wildcard;
      } else {
        step.kind = Kind::Member;
        step.name = p.dotted_name();
      }
    } else if (p.eat('[')) {
      p.bracket<Step, Kind>(step);
    } else {
      p.fail("expected '.' or '['");
    }
    path.steps_.push_back(std::move(step));
  }
  return path;
}

namespace {

// Counts across all steps of one find call: visit 1,000,000 passes and the next one throws. Direct
// member and index lookups are not charged.
struct Budget {
  std::size_t visits = 0;
  void spend() {
    if (++visits > kMaxVisits) throw JsonPathError("JsonPath evaluation exceeds its work limit");
  }
};

void push_result(std::vector<const Json*>& out, const Json* value) {
  if (out.size() >= JsonPath::kMaxNodes) throw JsonPathError("JsonPath evaluation finds too many values");
  out.push_back(value);
}

}  // namespace

std::vector<const Json*> JsonPath::find(const Json& document) const {
  std::vector<const Json*> current{&document};
  Budget budget;

  // Whether the child at (key or position) is selected by the step.
  auto selects = [](const Step& step, const std::string* key, std::size_t position, std::size_t size) {
    // A null key means the parent is an array, so Member matches just object entries and Index
    // just array elements. With size 3, index -1 wants position 2, while -5 wants -2 and matches
    // nothing.
    switch (step.kind) {
      case Kind::Wildcard: return true;
      case Kind::Member: return key != nullptr && *key == step.name;
      case Kind::Index: {
        if (key != nullptr) return false;
        const long long n = static_cast<long long>(size);
        const long long wanted = step.index < 0 ? n + step.index : step.index;
        return wanted == static_cast<long long>(position);
      }
    }
    return false;
  };

  for (const Step& step : steps_) {
    // Nothing removes duplicates: on {"x":{"y":{"a":1}}}, "$..*..a" finds the 1 twice, once from
    // below x and once from below y.
    std::vector<const Json*> next;
    for (const Json* node : current) {
      if (!step.descend) {
        if (step.kind == Kind::Member) {
          if (node->is_object()) {
            const auto it = node->find(step.name);
            if (it != node->end()) push_result(next, &*it);
          }
        } else if (step.kind == Kind::Index) {
          if (node->is_array()) {
            const long long n = static_cast<long long>(node->size());
            const long long wanted = step.index < 0 ? n + step.index : step.index;
            if (wanted >= 0 && wanted < n) push_result(next, &(*node)[static_cast<std::size_t>(wanted)]);
          }
        } else if (node->is_structured()) {
          for (const Json& child : *node) {
            budget.spend();
            push_result(next, &child);
          }
        }
        continue;
      }
      // Descent: every edge below `node`, depth first, so the selected
      // children come out in document order.
      struct Frame {
        const Json* node;
        std::size_t i;
      };
      // An explicit stack keeps deeply nested documents off the call stack. The starting node is
      // not itself a candidate, and a scalar has size 0, so its frame is popped at once.
      std::vector<Frame> stack{{node, 0}};
      while (!stack.empty()) {
        Frame& top = stack.back();
        const Json* parent = top.node;
        const std::size_t size = parent->is_structured() ? parent->size() : 0;
        if (top.i >= size) {
          stack.pop_back();
          continue;
        }
        // Advance the frame before the push_back below, which may reallocate the stack and leave
        // `top` dangling.
        const std::size_t position = top.i++;
        budget.spend();
        const Json* child = nullptr;
        const std::string* key = nullptr;
        if (parent->is_object()) {
          const auto& members = parent->get_ref<const Json::object_t&>();
          const auto entry = members.begin() + static_cast<std::ptrdiff_t>(position);
          key = &entry->first;
          child = &entry->second;
        } else {
          child = &parent->get_ref<const Json::array_t&>()[position];
        }
        // Select before descending, so a match precedes its own descendants. A matched child is
        // still searched.
        if (selects(step, key, position, size)) push_result(next, child);
        if (child->is_structured() && !child->empty()) stack.push_back({child, 0});
      }
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  return current;
}

}  // namespace qor

/*
 * Reads JSON text, or a value parsed earlier, into records described by schemas. The parser over
 * text and the replay of a parsed value send the same events to one Reader. Outside skipped and
 * any-value content, the Reader asks its innermost open Frame which Slot the next value belongs
 * to, then stores it through the field's setters or fails. The first failure is kept and stops the
 * read, so the record may already be partly filled by then. For text, an InputTracker shared by
 * the iterators and the Reader gives failures their line and column.
 */
#include "core/base/json_record.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

namespace vessly::json {

namespace {

// Messages of the reader.
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kNullByte = "unexpected null byte";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedArrayNext = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectNext = "expected `,` or `}`";
constexpr std::string_view kExpectedKey = "key must be a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 in string";
constexpr std::string_view kLoneSurrogate = "unpaired surrogate in string escape";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidJson = "invalid JSON";

// Frame::seen holds one bit for each field in a 64-bit integer, so a larger schema would shift
// past its width.
constexpr std::size_t kMaxFields = 64;

using detail::FieldBase;
using detail::FieldType;
using detail::Presence;

// How far the lexer has read, kept up to date by the iterator it reads through.
struct InputTracker {
  const char* next = nullptr;  // one past the last byte handed out
  // Stays false when the lexer stops at a NUL byte, which is how run_text tells that from the real
  // end.
  bool at_end = false;         // the lexer asked for a byte past the end
};

// A plain pointer iterator that tells the tracker each byte it hands out, and when the lexer
// found the end of the input (the adapter compares with the end before every read).
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, InputTracker* tracker) : at_(at), tracker_(tracker) {}

  reference operator*() const { return *at_; }
  // Advancing needs a tracker, while comparing also works without one.
  TrackingIterator& operator++() {
    ++at_;
    tracker_->next = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // In C++20 `!=` is rewritten to call this as well, so either test notes the end. The flag is set
  // here and not cleared again.
  bool operator==(const TrackingIterator& other) const {
    const bool same = at_ == other.at_;
    if (same && tracker_ != nullptr) tracker_->at_end = true;
    return same;
  }

 private:
  const char* at_ = nullptr;
  InputTracker* tracker_ = nullptr;
};

// "expected ..." words of the messages.
std::string record_what(const RecordSchema& schema) {
  return fmt::format("struct {}", schema.name());
}

std::string field_what(const FieldBase& field) {
  switch (field.type()) {
    case FieldType::text:
      return "a string";
    case FieldType::integer:
      return std::string(field.integer().name);
    case FieldType::boolean:
      return "a boolean";
    case FieldType::any:
      return "any value";
    case FieldType::text_list:
    case FieldType::record_list:
      return "a sequence";
    case FieldType::record:
      return record_what(field.nested());
  }
  return {};
}

std::string element_what(const FieldBase& list) {
  return list.type() == FieldType::record_list ? record_what(list.nested()) : "a string";
}

// A text as messages show it: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // With a signed char, bytes from 0x80 up would compare below 0x20 and be escaped. As unsigned
    // they reach the last branch and UTF-8 text passes through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The shortest text that reads back as `value`, in plain decimal notation with a fraction
// part (1e5 is "100000.0", 1.5 is "1.5", 1e-7 is "0.0000001").
std::string plain_float(double value) {
  // These two have no digits to rearrange, so they leave before the scientific form is taken
  // apart.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest scientific form of a double needs at most 24 characters, so to_chars has room to
  // spare.
  std::array<char, 64> buffer{};
  const auto done = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                  std::chars_format::scientific);
  std::string_view sci(buffer.data(), static_cast<std::size_t>(done.ptr - buffer.data()));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  // Drops the point from the mantissa: 1.25e+01 gives the digits "125" and the exponent 1.
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus, and to_chars writes one for exponents from zero up.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The digits stand for d.ddd x 10^exponent.
  if (exponent < 0) {
    out += "0.";
    // For 1e-7 this adds six zeros, so the digit 1 lands in the seventh decimal place.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // The number of digits before the point: 1e5 has 6, so the single digit "1" gets five zeros
    // and then ".0". Zero comes out as "0.0" the same way.
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
      out += ".0";
    } else {
      // For 12.5 the digits are "125" and int_digits is 2, giving "12", the point and "5".
      out += digits.substr(0, int_digits);
      out += '.';
      out += digits.substr(int_digits);
    }
  }
  return out;
}

// Whether the lexer's text of a number is an integer literal (no fraction, no exponent).
bool is_integer_literal(std::string_view literal) {
  // Empty text and a lone minus are not integers. replay() relies on the first: it passes an empty
  // literal so that its doubles stay floating point.
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  return !literal.empty() &&
         std::all_of(literal.begin(), literal.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One scalar value as it reaches the reader.
struct Scalar {
  enum class Kind : std::uint8_t { string, integer, big_integer, floating, boolean, null };
  Kind kind = Kind::null;
  // Points at the string of the current event, so a Scalar must not be kept after that event
  // returns.
  std::string* text = nullptr;  // string: the text, moved into the record
  // A view as well, with the same lifetime limit as `text`.
  std::string_view literal;     // big_integer: the digits as written
  // Decides which of the two integer members below counts; the other stays 0.
  bool negative = false;
  std::int64_t signed_value = 0;     // integer, negative
  std::uint64_t unsigned_value = 0;  // integer, not negative
  double number = 0;                 // floating and big_integer
  bool flag = false;                 // boolean

  // As messages name it: `string "abc"`, `integer `5``, `null` ...
  std::string found() const {
    switch (kind) {
      case Kind::string:
        return fmt::format("string {}", debug_quoted(*text));
      case Kind::integer:
        return negative ? fmt::format("integer `{}`", signed_value)
                        : fmt::format("integer `{}`", unsigned_value);
      case Kind::big_integer:
        return fmt::format("integer `{}`", literal);
      case Kind::floating:
        return fmt::format("floating point `{}`", plain_float(number));
      case Kind::boolean:
        return fmt::format("boolean `{}`", flag ? "true" : "false");
      case Kind::null:
        return "null";
    }
    return {};
  }

  // Moves the text out, so a message that needs found() has to be built before this is called.
  nlohmann::json take_json() {
    switch (kind) {
      case Kind::string:
        return nlohmann::json(std::move(*text));
      case Kind::integer:
        return negative ? nlohmann::json(signed_value) : nlohmann::json(unsigned_value);
      // An integer beyond 64 bits is kept as a double, so 18446744073709551617 loses its last
      // digits here, although found() would still show them as written.
      case Kind::big_integer:
      case Kind::floating:
        return nlohmann::json(number);
      case Kind::boolean:
        return nlohmann::json(flag);
      case Kind::null:
        return nlohmann::json(nullptr);
    }
    return {};
  }
};

// Each sign is checked against one bound only, so signed and unsigned values are not mixed in a
// comparison. With a min of 0, -1 fails; with a max of 255, 256 fails.
bool fits(const Scalar& value, const detail::IntegerKind& kind) {
  return value.negative ? value.signed_value >= kind.min : value.unsigned_value <= kind.max;
}

// Both markers sit at the very top of size_t, far above any field index, as a schema has at most
// 64 fields.
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);
constexpr std::size_t kUnknownKey = kNoField - 1;

enum class FrameKind : std::uint8_t { object_record, array_record, text_list, record_list };

// An open record or list.
struct Frame {
  FrameKind kind = FrameKind::object_record;
  // Frames borrow the schema and its fields, so the schema must outlive the read.
  const RecordSchema* schema = nullptr;  // record frames: the record being read
  const FieldBase* field = nullptr;      // list frames: the list's field
  void* target = nullptr;                // record frames: the record; lists: the list's owner
  std::size_t index = 0;                 // array record and lists: elements so far
  std::size_t pending = kNoField;        // object record: the field whose value comes next
  std::uint64_t seen = 0;                // object record: fields given so far
};

// Where the next value goes.
struct Slot {
  // `root` is the outermost value, `element` the next item of a list, and `skip` a value that is
  // read but stored nowhere.
  enum class Kind : std::uint8_t { root, field, element, skip };
  Kind kind = Kind::root;
  const FieldBase* field = nullptr;
  // For a field this is its record; for an element it is the record that holds the list.
  void* owner = nullptr;
};

// The SAX handler behind every read: fills a record described by a schema (or, with no
// schema, builds any value) and stops at the first failure with its message and position.
class Reader {
 public:
  // `tracker` is null for an already parsed value: messages then carry no position.
  Reader(const RecordSchema* schema, void* record, std::string_view input,
         const InputTracker* tracker)
      : schema_(schema), record_(record), input_(input), tracker_(tracker) {}

  bool null() {
    Scalar value;
    return scalar(value);
  }
  bool boolean(bool flag) {
    Scalar value;
    value.kind = Scalar::Kind::boolean;
    value.flag = flag;
    return scalar(value);
  }
  bool number_integer(std::int64_t number) {
    Scalar value;
    value.kind = Scalar::Kind::integer;
    // A replayed value may hold a non-negative number in signed form. Moving it to the unsigned
    // side means fits() and found() can go by `negative` alone.
    if (number < 0) {
      value.negative = true;
      value.signed_value = number;
    } else {
      value.unsigned_value = static_cast<std::uint64_t>(number);
    }
    return number_event(value);
  }
  bool number_unsigned(std::uint64_t number) {
    Scalar value;
    value.kind = Scalar::Kind::integer;
    value.unsigned_value = number;
    return number_event(value);
  }
  // The lexer hands integers beyond 64 bits here too, with the literal as written.
  bool number_float(double number, const std::string& literal) {
    Scalar value;
    value.kind = is_integer_literal(literal) ? Scalar::Kind::big_integer : Scalar::Kind::floating;
    value.literal = literal;
    value.number = number;
    return number_event(value);
  }
  bool string(std::string& text) {
    Scalar value;
    value.kind = Scalar::Kind::string;
    value.text = &text;
    return scalar(value);
  }
  // JSON text has no byte arrays, so this is reached through replay() only.
  bool binary(nlohmann::json::binary_t& /*bytes*/) { return fail("invalid type: byte array"); }

  bool start_object(std::size_t /*size*/) { return start_container(true); }
  bool start_array(std::size_t /*size*/) { return start_container(false); }
  bool end_object() { return end_container(true); }
  bool end_array() { return end_container(false); }

  bool key(std::string& key) {
    if (mode_ == Mode::skip) return true;
    if (mode_ == Mode::any) {
      // Kept until the member's value arrives, when any_add() uses it up.
      any_key_ = std::move(key);
      return true;
    }
    Frame& top = frames_.back();
    assert(top.kind == FrameKind::object_record);
    const std::size_t index = top.schema->find(key);
    if (index == top.schema->fields().size()) {
      // The marker makes take_slot() send the coming value to a skip slot, whether it is a scalar
      // or a whole container.
      top.pending = kUnknownKey;
      return true;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // A repeated field fails at its key, before the second value could overwrite the first.
    // Unknown keys have no bit and may repeat.
    if ((top.seen & bit) != 0) return fail(fmt::format("duplicate field `{}`", key));
    top.seen |= bit;
    top.pending = index;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    if (failed_) return false;
    // Once the root value is complete, whatever the parser complains about comes after it, so the
    // kind of error no longer matters.
    if (root_done_) return fail_at(std::string(kTrailingCharacters), trailing_at());
    // The lexer also counts its read past the end, so the position can be one more than the size
    // of the input.
    const std::size_t at = std::min(position, input_.size());
    // 406 is the library's out-of-range error for a number that does not fit a double.
    if (error.id == 406) return number_overflow(last_token, at);
    return fail_at(syntax_message(error.what(), position), at);
  }

  // The lexer stopped at a NUL byte after a complete value: what follows is not whitespace.
  void fail_trailing() { fail_at(std::string(kTrailingCharacters), trailing_at()); }
  // The input starts with a byte that begins no value and is not whitespace.
  void fail_leading() { fail_at(std::string(kExpectedValue), 1); }

  bool failed() const noexcept { return failed_; }
  // The message, with " at line L column C" for text input.
  std::string message() const {
    if (tracker_ == nullptr) return message_;
    // The line and column of the last byte read (column 0 when nothing was read).
    const std::size_t consumed = std::min(error_at_, input_.size());
    if (consumed == 0) return fmt::format("{} at line 1 column 0", message_);
    const std::string_view before = input_.substr(0, consumed - 1);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    return fmt::format("{} at line {} column {}", message_, line, consumed - line_start);
  }
  // Filled only when the reader was given no schema; otherwise it stays null.
  nlohmann::json& result() { return result_; }

 private:
  enum class Mode : std::uint8_t { normal, skip, any };

  // Bytes the lexer has taken up to the end of the token just read. A number is only known
  // to end once the byte after it was read, so that byte is not counted.
  std::size_t token_end() const {
    // A replayed value has no text to measure, and message() leaves the position out in that case.
    if (tracker_ == nullptr) return 0;
    auto consumed = static_cast<std::size_t>(tracker_->next - input_.data());
    // For `[42,` the lexer has taken four bytes when it knows that 42 is over, so the token ends
    // at 3. At the end of the input there was no extra byte to take back.
    if (in_number_ && !tracker_->at_end && consumed > 0) --consumed;
    return consumed;
  }

  bool fail(std::string message) { return fail_at(std::move(message), token_end()); }
  // Later failures do not replace the first. The result is false in either case, so handlers can
  // return it directly and thereby stop the parser or replay().
  bool fail_at(std::string message, std::size_t at) {
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
      error_at_ = at;
    }
    return false;
  }
  bool invalid_type(const std::string& found, const std::string& what) {
    return fail(fmt::format("invalid type: {}, expected {}", found, what));
  }
  bool invalid_value(const Scalar& value, std::string_view what) {
    return fail(fmt::format("invalid value: {}, expected {}", value.found(), what));
  }

  // The first byte after the root value that is not whitespace, counted through.
  std::size_t trailing_at() const {
    // For `1  x` the root ends at 1, the scan stops at index 3, and the result is 4, the count of
    // bytes through the x.
    std::size_t at = root_end_;
    while (at < input_.size() &&
           (input_[at] == ' ' || input_[at] == '\t' || input_[at] == '\n' || input_[at] == '\r')) {
      ++at;
    }
    return at + 1;
  }

  void finish_root() {
    root_done_ = true;
    root_end_ = token_end();
  }

  bool number_event(Scalar& value) {
    // Has to be set while scalar() runs, because a failure or finish_root() inside it calls
    // token_end(), which corrects for the byte read after a number.
    in_number_ = true;
    const bool ok = scalar(value);
    in_number_ = false;
    return ok;
  }

  // Finds where the next value goes and moves the frame past it. With `advance` false it only
  // looks, leaving the frame as it was.
  Slot take_slot(bool advance = true) {
    if (frames_.empty()) return Slot{};
    Frame& top = frames_.back();
    switch (top.kind) {
      case FrameKind::object_record: {
        const std::size_t index = top.pending;
        if (advance) top.pending = kNoField;
        if (index == kUnknownKey || index == kNoField) return Slot{Slot::Kind::skip};
        return Slot{Slot::Kind::field, top.schema->fields()[index].get(), top.target};
      }
      case FrameKind::array_record: {
        const std::size_t index = top.index;
        if (advance) ++top.index;
        // Surplus elements are skipped but still counted, so finish_array() can report the full
        // length.
        if (index >= top.schema->fields().size()) return Slot{Slot::Kind::skip};
        return Slot{Slot::Kind::field, top.schema->fields()[index].get(), top.target};
      }
      case FrameKind::text_list:
      case FrameKind::record_list:
        if (advance) ++top.index;
        return Slot{Slot::Kind::element, top.field, top.target};
    }
    return Slot{Slot::Kind::skip};
  }

  bool scalar(Scalar& value) {
    // The modes come before take_slot(): inside a skipped or built value the frames belong to the
    // enclosing record and must not move.
    if (mode_ == Mode::skip) return true;
    if (mode_ == Mode::any) {
      any_add(value.take_json());
      return true;
    }
    return deliver(take_slot(), value);
  }

  bool deliver(const Slot& slot, Scalar& value) {
    switch (slot.kind) {
      case Slot::Kind::skip:
        return true;
      case Slot::Kind::root:
        // Without a schema a lone scalar such as `5` is the whole result.
        if (schema_ == nullptr) {
          result_ = value.take_json();
          finish_root();
          return true;
        }
        return invalid_type(value.found(), record_what(*schema_));
      case Slot::Kind::element:
        // Null is refused here too, so a list of texts cannot have gaps, and a list of records
        // takes no scalar at all.
        if (slot.field->type() == FieldType::text_list && value.kind == Scalar::Kind::string) {
          slot.field->push_text(slot.owner, std::move(*value.text));
          return true;
        }
        return invalid_type(value.found(), element_what(*slot.field));
      case Slot::Kind::field:
        return deliver_field(*slot.field, slot.owner, value);
    }
    return true;
  }

  bool deliver_field(const FieldBase& field, void* owner, Scalar& value) {
    using Kind = Scalar::Kind;
    if (value.kind == Kind::null) {
      // Checked before the any-value case, so an optional any-value field given null becomes
      // absent instead of holding a null.
      if (field.presence() == Presence::optional) {
        field.set_absent(owner);
        return true;
      }
      if (field.type() == FieldType::any) {
        field.set_any(owner, nullptr);
        return true;
      }
      // Defaulted fields end up here as well: leaving the key out keeps the default, but writing
      // null is an error unless the field takes any value.
      return invalid_type(value.found(), field_what(field));
    }
    switch (field.type()) {
      case FieldType::text:
        if (value.kind == Kind::string) {
          field.set_text(owner, std::move(*value.text));
          return true;
        }
        break;
      case FieldType::boolean:
        if (value.kind == Kind::boolean) {
          field.set_boolean(owner, value.flag);
          return true;
        }
        break;
      case FieldType::integer:
        if (value.kind == Kind::integer && fits(value, field.integer())) {
          if (value.negative) {
            field.set_signed(owner, value.signed_value);
          } else {
            field.set_unsigned(owner, value.unsigned_value);
          }
          return true;
        }
        // An integer literal out of range is an invalid value, while 1.0 is floating point and
        // falls through to invalid type, even though its value is whole.
        if (value.kind == Kind::integer || value.kind == Kind::big_integer) {
          return invalid_value(value, field.integer().name);
        }
        break;
      case FieldType::any:
        field.set_any(owner, value.take_json());
        return true;
      case FieldType::text_list:
      case FieldType::record_list:
      case FieldType::record:
        break;
    }
    return invalid_type(value.found(), field_what(field));
  }

  // A number too large for a double: the parse ends here either way, with the message the
  // value's slot gives an integer beyond its range, or "number out of range".
  bool number_overflow(const std::string& literal, std::size_t at) {
    if (mode_ == Mode::normal && is_integer_literal(literal)) {
      // Only looks, as the slot is needed to choose the message.
      const Slot slot = take_slot(false);
      const bool any_slot =
          slot.kind == Slot::Kind::skip || (slot.kind == Slot::Kind::root && schema_ == nullptr) ||
          (slot.kind == Slot::Kind::field && slot.field->type() == FieldType::any);
      // These slots would take a number of any size, so no expected type can be named and the
      // general message is used.
      if (!any_slot) {
        Scalar value;
        value.kind = Scalar::Kind::big_integer;
        value.literal = literal;
        // This is sure to fail, as the slots that accept a big integer were ruled out above. The
        // failure is recorded at token_end(), which does not know a number was being read, so the
        // parser's position replaces it.
        deliver(slot, value);
        error_at_ = at;
        return false;
      }
    }
    return fail_at(std::string(kNumberOutOfRange), at);
  }

  bool start_container(bool object) {
    // Counts skipped and built containers too, and runs before anything is opened. It also bounds
    // replay(), which calls itself once for each level.
    if (++depth_ > kMaxDepth) return fail(std::string(kRecursionLimit));
    if (mode_ == Mode::skip) {
      ++nested_;
      return true;
    }
    if (mode_ == Mode::any) {
      ++nested_;
      // The empty container is put into its parent first and then filled in place through the
      // pointer.
      any_stack_.push_back(any_add(object ? nlohmann::json::object() : nlohmann::json::array()));
      return true;
    }
    const Slot slot = take_slot();
    const char* const found = object ? "map" : "sequence";
    switch (slot.kind) {
      case Slot::Kind::skip:
        mode_ = Mode::skip;
        // Counts the container itself, so the matching end event brings the count to 0 and leaves
        // the mode.
        nested_ = 1;
        return true;
      case Slot::Kind::root:
        if (schema_ == nullptr) {
          begin_any(slot, object);
          return true;
        }
        open_record(object, *schema_, record_);
        return true;
      case Slot::Kind::element:
        if (slot.field->type() == FieldType::record_list) {
          // The new element is filled in place. Its list gets no further element until this frame
          // is closed, so the address stays usable meanwhile.
          open_record(object, slot.field->nested(), slot.field->push_record(slot.owner));
          return true;
        }
        return invalid_type(found, element_what(*slot.field));
      case Slot::Kind::field: {
        const FieldBase& field = *slot.field;
        switch (field.type()) {
          case FieldType::record:
            open_record(object, field.nested(), field.open_record(slot.owner));
            return true;
          case FieldType::any:
            begin_any(slot, object);
            return true;
          case FieldType::text_list:
          case FieldType::record_list:
            // Lists accept arrays only; an object breaks out to the invalid type message.
            if (!object) {
              // Runs before the first element, and therefore for an empty array too.
              field.start_list(slot.owner);
              Frame frame;
              frame.kind = field.type() == FieldType::text_list ? FrameKind::text_list
                                                                : FrameKind::record_list;
              frame.field = &field;
              // The owner and not the list itself, because push_text() and push_record() take the
              // owner.
              frame.target = slot.owner;
              frames_.push_back(frame);
              return true;
            }
            break;
          default:
            break;
        }
        return invalid_type(found, field_what(field));
      }
    }
    return true;
  }

  // Any record may be given as an object or as an array of its fields in schema order: for fields
  // a and b, {"a":1,"b":2} and [1,2] fill the same members.
  void open_record(bool object, const RecordSchema& schema, void* target) {
    Frame frame;
    frame.kind = object ? FrameKind::object_record : FrameKind::array_record;
    frame.schema = &schema;
    frame.target = target;
    frames_.push_back(frame);
  }

  void begin_any(const Slot& slot, bool object) {
    mode_ = Mode::any;
    nested_ = 1;
    // Remembered because the value is handed over only when it is complete, in end_container().
    any_slot_ = slot;
    any_value_ = object ? nlohmann::json::object() : nlohmann::json::array();
    any_stack_.assign(1, &any_value_);
  }

  // Adds a value to the innermost open container of the value being built and returns it.
  // A key given twice keeps its last value.
  nlohmann::json* any_add(nlohmann::json&& value) {
    // The stored pointers stay valid because only the innermost container grows. An outer array
    // gets its next element after the inner ones are closed and popped.
    nlohmann::json& top = *any_stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    nlohmann::json& member = top[std::move(any_key_)];
    member = std::move(value);
    return &member;
  }

  bool end_container([[maybe_unused]] bool object) {
    --depth_;
    if (mode_ == Mode::skip) {
      // Nothing is stored; the enclosing frame moved on when the slot was taken.
      if (--nested_ == 0) mode_ = Mode::normal;
      return true;
    }
    if (mode_ == Mode::any) {
      any_stack_.pop_back();
      if (--nested_ == 0) {
        // The enclosing record, if there is one, continues with the frames it had, as they were
        // not touched while the value was built.
        mode_ = Mode::normal;
        if (any_slot_.kind == Slot::Kind::root) {
          result_ = std::move(any_value_);
          finish_root();
        } else {
          any_slot_.field->set_any(any_slot_.owner, std::move(any_value_));
        }
      }
      return true;
    }
    Frame& top = frames_.back();
    switch (top.kind) {
      case FrameKind::object_record:
        assert(object);
        // Missing fields can only be known at the closing brace, so that is the position such a
        // failure gets.
        if (!finish_object(top)) return false;
        break;
      case FrameKind::array_record:
        assert(!object);
        if (!finish_array(top)) return false;
        break;
      case FrameKind::text_list:
      case FrameKind::record_list:
        break;
    }
    frames_.pop_back();
    // Closing the last frame completes the root, and errors after that count as trailing
    // characters.
    if (frames_.empty()) finish_root();
    return true;
  }

  // Goes through the fields in schema order, so the first missing required one is the one named.
  bool finish_object(const Frame& frame) {
    const auto& fields = frame.schema->fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if ((frame.seen & (std::uint64_t{1} << i)) != 0) continue;
      switch (fields[i]->presence()) {
        case Presence::required:
          return fail(fmt::format("missing field `{}`", fields[i]->key()));
        case Presence::optional:
          fields[i]->set_absent(frame.target);
          break;
        // Left alone, so the record keeps the value it had before the read.
        case Presence::defaulted:
          break;
      }
    }
    return true;
  }

  bool finish_array(const Frame& frame) {
    const auto& fields = frame.schema->fields();
    const std::size_t given = frame.index;
    // With three fields, four elements fail here with "invalid length 4".
    if (given > fields.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", given));
    }
    for (std::size_t i = given; i < fields.size(); ++i) {
      // Only defaulted fields may be left off the end. Optional ones must be written, as null if
      // need be, because position alone tells the fields of an array apart.
      if (fields[i]->presence() != Presence::defaulted) {
        return fail(fmt::format("invalid length {}, expected {} with {} element{}", given,
                                record_what(*frame.schema), fields.size(),
                                fields.size() == 1 ? "" : "s"));
      }
    }
    return true;
  }

  // A short message of our own for a syntax error that the parser reported in its words.
  std::string syntax_message(std::string_view what, std::size_t position) const {
    // Takes apart the library's wording "syntax error while parsing <context> - <detail>". Text in
    // any other form falls back to the general message, so a change in that wording costs detail
    // but not the failure itself.
    constexpr std::string_view lead = "syntax error while parsing ";
    const std::size_t lead_at = what.find(lead);
    if (lead_at == std::string_view::npos) return std::string(kInvalidJson);
    what.remove_prefix(lead_at + lead.size());
    const std::size_t dash = what.find(" - ");
    if (dash == std::string_view::npos) return std::string(kInvalidJson);
    const std::string_view context = what.substr(0, dash);
    const std::string_view detail = what.substr(dash + 3);

    // Uses the context to say what could have come next: `[1 2]` fails in the context "array",
    // giving "expected `,` or `]`". The final case covers "value" and any context not listed.
    const auto expected = [&context]() -> std::string_view {
      if (context == "array") return kExpectedArrayNext;
      if (context == "object") return kExpectedObjectNext;
      if (context == "object key") return kExpectedKey;
      if (context == "object separator") return kExpectedColon;
      return kExpectedValue;
    };

    // The library adds this part when the lexer rejected the characters themselves, as opposed to
    // a valid token in the wrong place.
    const std::size_t last_read = detail.find("; last read: ");
    if (last_read != std::string_view::npos) {
      // The lexer could not read a token.
      const std::string_view lexer = detail.substr(0, last_read);
      if (lexer.starts_with("invalid literal")) return std::string(expected());
      if (lexer.starts_with("invalid string: missing closing quote"))
        return std::string(kEofString);
      if (lexer.starts_with("invalid string: control character")) {
        return std::string(kControlCharacter);
      }
      if (lexer.starts_with("invalid string: ill-formed UTF-8")) return std::string(kInvalidUtf8);
      if (lexer.starts_with("invalid string: surrogate")) return std::string(kLoneSurrogate);
      if (lexer.starts_with("invalid string: '\\u'") ||
          lexer.starts_with("invalid string: forbidden character after backslash")) {
        return std::string(kInvalidEscape);
      }
      if (lexer.starts_with("invalid number")) return std::string(kInvalidNumber);
      // Other lexer messages pass through in the library's words.
      return std::string(lexer);
    }
    if (detail.starts_with("unexpected end of input")) {
      // The lexer also ends the input at a NUL byte.
      if (tracker_ != nullptr && position <= input_.size()) return std::string(kNullByte);
      if (context == "value") return std::string(kEofValue);
      if (context == "array") return std::string(kEofList);
      // Serves the contexts of keys and separators as well as "object".
      return std::string(kEofObject);
    }
    return std::string(expected());
  }

  // Null means that any value is accepted and built into result_.
  const RecordSchema* schema_;
  void* record_;
  std::string_view input_;
  const InputTracker* tracker_;

  // Open records and lists, innermost last. Skipped and built containers are not in here; they are
  // only counted.
  std::vector<Frame> frames_;
  Mode mode_ = Mode::normal;
  std::size_t nested_ = 0;  // open containers inside a skipped or built value
  std::size_t depth_ = 0;   // open containers in all
  bool in_number_ = false;
  bool root_done_ = false;
  std::size_t root_end_ = 0;

  // The value being built for an any-value field (or the root).
  Slot any_slot_;
  nlohmann::json any_value_;
  // Points into any_value_, a member, so the Reader must stay where it is while a value is being
  // built.
  std::vector<nlohmann::json*> any_stack_;
  std::string any_key_;
  nlohmann::json result_;

  bool failed_ = false;
  std::string message_;
  std::size_t error_at_ = 0;
};

// Feeds JSON text through the parser into `reader`.
void run_text(Reader& reader, std::string_view text, InputTracker& tracker) {
  // The parser skips a leading UTF-8 byte order mark; only whitespace may come before a value.
  if (text.starts_with('\xEF')) {
    reader.fail_leading();
    return;
  }
  // Needed before the first read, as token_end() subtracts the start of the input from this
  // pointer.
  tracker.next = text.data();
  TrackingIterator first(text.data(), &tracker);
  TrackingIterator last(text.data() + text.size(), &tracker);
  const bool ok = nlohmann::json::sax_parse(first, last, &reader);
  // Success alone does not prove that the whole text was read: without at_end the lexer stopped
  // early.
  if (ok && !reader.failed() && !tracker.at_end) reader.fail_trailing();
}

// Replays a parsed value as the events the parser would give for its text.
bool replay(const nlohmann::json& value, Reader& reader) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return reader.null();
    case Type::boolean:
      return reader.boolean(value.get<bool>());
    case Type::number_integer:
      return reader.number_integer(value.get<std::int64_t>());
    case Type::number_unsigned:
      return reader.number_unsigned(value.get<std::uint64_t>());
    case Type::number_float: {
      // An empty literal makes number_float() treat the value as floating point, so a double such
      // as 5.0 is not taken for an integer.
      const std::string no_literal;
      return reader.number_float(value.get<double>(), no_literal);
    }
    case Type::string: {
      // Copied because the reader may move the text into the record, and the source value is
      // const.
      std::string text = value.get_ref<const std::string&>();
      return reader.string(text);
    }
    case Type::binary: {
      nlohmann::json::binary_t bytes = value.get_binary();
      return reader.binary(bytes);
    }
    case Type::object: {
      if (!reader.start_object(value.size())) return false;
      for (const auto& [key, member] : value.items()) {
        std::string name = key;
        // A false from the reader unwinds all levels at once, so no events follow a failure.
        if (!reader.key(name) || !replay(member, reader)) return false;
      }
      return reader.end_object();
    }
    case Type::array: {
      if (!reader.start_array(value.size())) return false;
      for (const auto& element : value) {
        if (!replay(element, reader)) return false;
      }
      return reader.end_array();
    }
  }
  return false;
}

}  // namespace

RecordSchema::RecordSchema(std::string_view name, Fields fields)
    : name_(name), fields_(std::move(fields)) {
  // Checked when the schema is built, so the shifts by field index in Reader stay below 64.
  if (fields_.size() > kMaxFields) {
    throw std::logic_error(fmt::format("record {} has more than {} fields", name_, kMaxFields));
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // find() returns the first match, so a second field with the same key could not be reached
      // from an object.
      if (fields_[i]->key() == fields_[j]->key()) {
        throw std::logic_error(
            fmt::format("record {} lists the key {} twice", name_, fields_[i]->key()));
      }
    }
  }
}

// Returns the number of fields when the key is unknown, and callers must test for that before
// using it as an index.
std::size_t RecordSchema::find(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->key() == key) return i;
  }
  return fields_.size();
}

namespace detail {

// `record` must be an object of the type the schema describes, since its fields write through the
// untyped pointer.
Result<void> read_text(const RecordSchema& schema, std::string_view text, void* record) {
  InputTracker tracker;
  Reader reader(&schema, record, text, &tracker);
  run_text(reader, text, tracker);
  if (reader.failed()) return Error::msg(reader.message());
  return {};
}

Result<void> read_value(const RecordSchema& schema, const nlohmann::json& value, void* record) {
  // No tracker and no input text, so messages come without a line and column.
  Reader reader(&schema, record, {}, nullptr);
  // The result can be ignored: a false from the reader has already set the failure that is tested
  // next.
  replay(value, reader);
  if (reader.failed()) return Error::msg(reader.message());
  return {};
}

}  // namespace detail

Result<nlohmann::json> parse_json(std::string_view text) {
  InputTracker tracker;
  // Without a schema the Reader needs no record and builds the root as a plain JSON value.
  Reader reader(nullptr, nullptr, text, &tracker);
  run_text(reader, text, tracker);
  if (reader.failed()) return Error::msg(reader.message());
  // result() refers to a member of the local reader, so the move avoids copying the whole tree.
  return std::move(reader.result());
}

}  // namespace vessly::json

#pragma once

// Typed JSON records: one strict reader and one writer shared by every record.
//
// A record is a plain struct described once by its fields in declaration order:
//
//   template <>
//   const json::RecordSchema& json::record_schema<Event>() {
//     static const auto schema = json::describe<Event>("Event",
//         json::field("cursor", &Event::cursor),
//         json::field("item_id", &Event::item_id));
//     return schema;
//   }
//
// A member's type decides how its value is read and written: std::string, integer types
// (range-checked for that type), bool, nlohmann::json (any value), std::vector<std::string>,
// a nested record, std::vector of a record. std::optional<...> makes the field optional
// (absent and null are the same); `defaulted_field` keeps the member's initial value when the
// key is missing. Every other field is required.
//
// Reading takes an object or the positional array of the field values. A listed key given
// twice is refused, unknown keys are skipped with their whole value, integers must fit the
// member's type, and only whitespace may follow the value. Failures carry messages such as
// "missing field `id` at line 1 column 52"; reading an already parsed value gives the same
// messages without the position. Writing gives the compact declaration-order object with every
// key present and absent optional values as null.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"

namespace vessly::json {

// Deepest nesting of arrays and objects accepted from outside.
inline constexpr std::size_t kMaxDepth = 512;

namespace detail {

enum class FieldType : std::uint8_t { text, integer, boolean, any, text_list, record, record_list };
enum class Presence : std::uint8_t { required, optional, defaulted };

// The accepted range of an integer field and its name in messages ("i64", "u8").
struct IntegerKind {
  std::string_view name;
  std::int64_t min = 0;
  std::uint64_t max = 0;
};

using SchemaFn = const RecordSchema& (*)();

// One field of a record, reached through an untyped pointer to the record. The reader has
// already checked the JSON type (and an integer's range) before it calls a setter.
class FieldBase {
 public:
  FieldBase(std::string_view key, FieldType type, Presence presence, IntegerKind integer,
            SchemaFn nested) noexcept
      : key_(key), type_(type), presence_(presence), integer_(integer), nested_(nested) {}
  virtual ~FieldBase() = default;
  FieldBase(const FieldBase&) = delete;
  FieldBase& operator=(const FieldBase&) = delete;

  std::string_view key() const noexcept { return key_; }
  FieldType type() const noexcept { return type_; }
  Presence presence() const noexcept { return presence_; }
  const IntegerKind& integer() const noexcept { return integer_; }
  // The record held by a record or record-list field.
  const RecordSchema& nested() const { return nested_(); }

  virtual void set_absent(void* record) const = 0;
  virtual void set_text(void* record, std::string&& value) const = 0;
  virtual void set_signed(void* record, std::int64_t value) const = 0;
  virtual void set_unsigned(void* record, std::uint64_t value) const = 0;
  virtual void set_boolean(void* record, bool value) const = 0;
  virtual void set_any(void* record, nlohmann::json&& value) const = 0;
  // A nested record, made fresh; returns it for filling.
  virtual void* open_record(void* record) const = 0;
  // Lists: `start_list` makes the list empty, then one push per element.
  virtual void start_list(void* record) const = 0;
  virtual void push_text(void* record, std::string&& value) const = 0;
  virtual void* push_record(void* record) const = 0;

  virtual void write(const void* record, std::string& out) const = 0;
  virtual nlohmann::json to_value(const void* record) const = 0;

 private:
  std::string_view key_;
  FieldType type_;
  Presence presence_;
  IntegerKind integer_;
  SchemaFn nested_;
};

// Writer pieces shared with the field templates.
// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
void append_text(std::string& out, std::string_view text);
void append_signed(std::string& out, std::int64_t value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_any(std::string& out, const nlohmann::json& value);
void append_record(std::string& out, const RecordSchema& schema, const void* record);
nlohmann::json record_value(const RecordSchema& schema, const void* record);

Result<void> read_text(const RecordSchema& schema, std::string_view text, void* record);
Result<void> read_value(const RecordSchema& schema, const nlohmann::json& value, void* record);

template <class M>
struct Unwrap {
  using type = M;
  static constexpr bool optional = false;
};
template <class V>
struct Unwrap<std::optional<V>> {
  using type = V;
  static constexpr bool optional = true;
};

template <class V>
struct ListOf {
  static constexpr bool value = false;
};
template <class E, class A>
struct ListOf<std::vector<E, A>> {
  static constexpr bool value = true;
  using element = E;
};

template <class V>
constexpr FieldType field_type_of() {
  if constexpr (std::is_same_v<V, std::string>) {
    return FieldType::text;
  } else if constexpr (std::is_same_v<V, bool>) {
    return FieldType::boolean;
  } else if constexpr (std::is_integral_v<V>) {
    return FieldType::integer;
  } else if constexpr (std::is_same_v<V, nlohmann::json>) {
    return FieldType::any;
  } else if constexpr (ListOf<V>::value) {
    if constexpr (std::is_same_v<typename ListOf<V>::element, std::string>) {
      return FieldType::text_list;
    } else {
      static_assert(std::is_class_v<typename ListOf<V>::element>,
                    "a list field holds texts or records");
      return FieldType::record_list;
    }
  } else {
    static_assert(std::is_class_v<V>, "unsupported record field type");
    return FieldType::record;
  }
}

template <class I>
constexpr IntegerKind integer_kind_of() {
  if constexpr (std::is_integral_v<I> && !std::is_same_v<I, bool>) {
    static_assert(!std::is_same_v<I, char>, "a char field is not an integer");
    constexpr std::string_view names[2][4] = {{"u8", "u16", "u32", "u64"},
                                              {"i8", "i16", "i32", "i64"}};
    constexpr int size_index = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
    return IntegerKind{names[std::is_signed_v<I> ? 1 : 0][size_index],
                       static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                       static_cast<std::uint64_t>(std::numeric_limits<I>::max())};
  } else {
    return IntegerKind{};
  }
}

template <class V>
constexpr SchemaFn nested_schema_of() {
  if constexpr (field_type_of<V>() == FieldType::record) {
    return &record_schema<V>;
  } else if constexpr (field_type_of<V>() == FieldType::record_list) {
    return &record_schema<typename ListOf<V>::element>;
  } else {
    return nullptr;
  }
}

template <class T, class M>
class MemberField final : public FieldBase {
  using V = typename Unwrap<M>::type;
  static constexpr FieldType kType = field_type_of<V>();

 public:
  MemberField(std::string_view key, M T::*member, bool defaulted)
      : FieldBase(key, kType,
                  Unwrap<M>::optional ? Presence::optional
                  : defaulted         ? Presence::defaulted
                                      : Presence::required,
                  integer_kind_of<V>(), nested_schema_of<V>()),
        member_(member) {}

  void set_absent(void* record) const override {
    if constexpr (Unwrap<M>::optional) ref(record).reset();
  }
  void set_text(void* record, std::string&& value) const override {
    if constexpr (kType == FieldType::text) fresh(record) = std::move(value);
  }
  void set_signed(void* record, std::int64_t value) const override {
    if constexpr (kType == FieldType::integer) fresh(record) = static_cast<V>(value);
  }
  void set_unsigned(void* record, std::uint64_t value) const override {
    if constexpr (kType == FieldType::integer) fresh(record) = static_cast<V>(value);
  }
  void set_boolean(void* record, bool value) const override {
    if constexpr (kType == FieldType::boolean) fresh(record) = value;
  }
  void set_any(void* record, nlohmann::json&& value) const override {
    if constexpr (kType == FieldType::any) fresh(record) = std::move(value);
  }
  void* open_record(void* record) const override {
    if constexpr (kType == FieldType::record) return &fresh(record);
    return nullptr;
  }
  void start_list(void* record) const override {
    if constexpr (kType == FieldType::text_list || kType == FieldType::record_list) {
      fresh(record).clear();
    }
  }
  void push_text(void* record, std::string&& value) const override {
    if constexpr (kType == FieldType::text_list) ref_value(record).push_back(std::move(value));
  }
  void* push_record(void* record) const override {
    if constexpr (kType == FieldType::record_list) return &ref_value(record).emplace_back();
    return nullptr;
  }

  void write(const void* record, std::string& out) const override {
    const M& member = cref(record);
    if constexpr (Unwrap<M>::optional) {
      if (!member) {
        out += "null";
        return;
      }
      write_value(*member, out);
    } else {
      write_value(member, out);
    }
  }

  nlohmann::json to_value(const void* record) const override {
    const M& member = cref(record);
    if constexpr (Unwrap<M>::optional) {
      if (!member) return nullptr;
      return value_of(*member);
    } else {
      return value_of(member);
    }
  }

 private:
  M& ref(void* record) const { return static_cast<T*>(record)->*member_; }
  const M& cref(const void* record) const { return static_cast<const T*>(record)->*member_; }
  // The member made present (a fresh value for an optional one).
  V& fresh(void* record) const {
    if constexpr (Unwrap<M>::optional) {
      return ref(record).emplace();
    } else {
      M& member = ref(record);
      if constexpr (kType == FieldType::record) member = V{};
      return member;
    }
  }
  // The present member of a list being filled.
  V& ref_value(void* record) const {
    if constexpr (Unwrap<M>::optional) {
      return *ref(record);
    } else {
      return ref(record);
    }
  }

  static void write_value(const V& value, std::string& out) {
    if constexpr (kType == FieldType::text) {
      append_text(out, value);
    } else if constexpr (kType == FieldType::boolean) {
      out += value ? "true" : "false";
    } else if constexpr (kType == FieldType::integer) {
      if constexpr (std::is_signed_v<V>) {
        append_signed(out, value);
      } else {
        append_unsigned(out, value);
      }
    } else if constexpr (kType == FieldType::any) {
      append_any(out, value);
    } else if constexpr (kType == FieldType::text_list) {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i != 0) out += ',';
        append_text(out, value[i]);
      }
      out += ']';
    } else if constexpr (kType == FieldType::record_list) {
      const RecordSchema& schema = record_schema<typename ListOf<V>::element>();
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i != 0) out += ',';
        append_record(out, schema, &value[i]);
      }
      out += ']';
    } else {
      append_record(out, record_schema<V>(), &value);
    }
  }

  static nlohmann::json value_of(const V& value) {
    if constexpr (kType == FieldType::record_list) {
      const RecordSchema& schema = record_schema<typename ListOf<V>::element>();
      nlohmann::json list = nlohmann::json::array();
      for (const auto& element : value) list.push_back(record_value(schema, &element));
      return list;
    } else if constexpr (kType == FieldType::record) {
      return record_value(record_schema<V>(), &value);
    } else if constexpr (kType == FieldType::text) {
      return nlohmann::json(valid_utf8(value));
    } else if constexpr (kType == FieldType::text_list) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& text : value) list.push_back(valid_utf8(text));
      return list;
    } else {
      return nlohmann::json(value);
    }
  }

  M T::*member_;
};

}  // namespace detail

// A record type's fields in declaration order, and its name ("Item", shown as "struct Item").
class RecordSchema {
 public:
  using Fields = std::vector<std::unique_ptr<detail::FieldBase>>;

  // At most 64 fields; keys must be distinct.
  RecordSchema(std::string_view name, Fields fields);

  std::string_view name() const noexcept { return name_; }
  const Fields& fields() const noexcept { return fields_; }
  // Index of the field listed under `key`, or fields().size() when none is.
  std::size_t find(std::string_view key) const noexcept;

 private:
  std::string name_;
  Fields fields_;
};

// A field read and written under `key`.
template <class T, class M>
std::unique_ptr<detail::FieldBase> field(std::string_view key, M T::*member) {
  return std::make_unique<detail::MemberField<T, M>>(key, member, false);
}

// A field that keeps the member's initial value when its key is missing (or, in the array form,
// when the array ends before it). Null is not accepted for it.
template <class T, class M>
std::unique_ptr<detail::FieldBase> defaulted_field(std::string_view key, M T::*member) {
  static_assert(!detail::Unwrap<M>::optional, "an optional field is already allowed to be missing");
  return std::make_unique<detail::MemberField<T, M>>(key, member, true);
}

template <class T, class... F>
RecordSchema describe(std::string_view name, F... fields) {
  RecordSchema::Fields list;
  list.reserve(sizeof...(F));
  (list.push_back(std::move(fields)), ...);
  return RecordSchema(name, std::move(list));
}

// Reads a record from JSON text.
template <class T>
Result<T> parse_record(std::string_view text) {
  T record{};
  if (auto read = detail::read_text(record_schema<T>(), text, &record); !read) {
    return read.error();
  }
  return record;
}

// Reads a record from an already parsed JSON value (messages without a position).
template <class T>
Result<T> record_from_value(const nlohmann::json& value) {
  T record{};
  if (auto read = detail::read_value(record_schema<T>(), value, &record); !read) {
    return read.error();
  }
  return record;
}

// The compact text form: declaration order, every key present, absent optional as null.
// Invalid UTF-8 in a text comes out as U+FFFD.
template <class T>
std::string write_record(const T& record) {
  std::string out;
  detail::append_record(out, record_schema<T>(), &record);
  return out;
}

// The record as a JSON object (whose keys, like every plain JSON object's, sort by byte).
// Texts are made valid UTF-8 as in write_record, so the value can always be dumped.
template <class T>
nlohmann::json record_to_value(const T& record) {
  return detail::record_value(record_schema<T>(), &record);
}

// The record as a JSON object that keeps the keys of its text form in their order:
// declaration order, nested records likewise, any-value fields in ascending byte order.
template <class T>
nlohmann::ordered_json record_to_ordered_value(const T& record) {
  return nlohmann::ordered_json::parse(write_record(record));
}

// Any JSON value from text, through the same strict syntax layer and messages as the records
// (duplicate keys are allowed here: the last one wins). Nesting is capped at kMaxDepth.
Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace vessly::json

// Any: a dynamically typed value of the Validator together with its exact
// kind, the input of the converter into Lua values (luaconv/convert.h).
//
// The kinds the converter takes are booleans, 32- and 64-bit integers (signed
// and unsigned), 32- and 64-bit floats, strings, lists of any values, maps from
// string to any value, records (named fields in declaration order) and
// references to values. The remaining kinds exist so that callers can hold such
// values and the converter can tell them apart: they all convert to nil.
//
// A value never contains itself: lists, maps, records and references form a
// tree (a reference may be shared, but never points back into its own tree).
//
// Thread-safety: a plain value. Concurrent reads are safe; references share
// their target, which is never changed through them (it is const).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace luaconv {

class Any;
struct Field;

// A list of any values.
using List = std::vector<Any>;
// A map from string to any value.
using Map = std::map<std::string, Any>;
// A record: its kind's name and its fields in declaration order.
struct Record {
  std::string type;
  std::vector<Field> fields;
};
// A reference to a value; a null pointer is the null reference.
using Ref = std::shared_ptr<const Any>;

// Kinds that convert to nil.
using Complex = std::complex<double>;
using StringList = std::vector<std::string>;           // a list of one fixed kind
using Int64List = std::vector<int64_t>;                // a list of one fixed kind
using StringMap = std::map<std::string, std::string>;  // a map of one fixed kind
// A kind of its own built on string (an enumeration, a named string kind).
struct NamedString {
  std::string kind;
  std::string value;
};
using Function = std::function<void()>;

// The exact kind of an Any, in the order of its alternatives.
enum class Kind {
  kNone,  // no value at all
  kBool,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kList,
  kMap,
  kRecord,
  kRef,
  // Kinds without a rule of their own (they convert to nil):
  kInt8,
  kInt16,
  kUint8,
  kUint16,
  kComplex,
  kStringList,
  kInt64List,
  kStringMap,
  kNamedString,
  kFunction,
};

namespace detail {
template <typename T, typename V>
struct IsAlternative;
template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};
}  // namespace detail

class Any {
 public:
  using Variant =
      std::variant<std::monostate, bool, int32_t, int64_t, uint32_t, uint64_t, float, double,
                   std::string, List, Map, Record, Ref, int8_t, int16_t, uint8_t, uint16_t, Complex,
                   StringList, Int64List, StringMap, NamedString, Function>;

  // No value at all.
  Any() = default;

  // A value of exactly the kind of T; no conversions between kinds (an `int`
  // literal is an int32, a `long` an int64 on this platform).
  template <typename T, typename D = std::remove_cvref_t<T>,
            typename = std::enable_if_t<detail::IsAlternative<D, Variant>::value>>
  Any(T&& v) : v_(std::in_place_type<D>, std::forward<T>(v)) {}  // NOLINT: implicit
  Any(const char* s);  // NOLINT: implicit; defined below, once Field is complete

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }

  // REQUIRES: the value holds a T.
  template <typename T>
  const T& get() const {
    return std::get<T>(v_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

 private:
  Variant v_;
};

// One field of a record.
struct Field {
  std::string name;  // the field's identifier, e.g. "SessionUuid"
  std::string lua;   // the script key; when not empty it replaces `name`
  Any value;
  // False for a field kept private to its record's own module: the converter
  // cannot read it and the whole conversion fails.
  bool readable = true;
};

inline Any::Any(const char* s) : v_(std::in_place_type<std::string>, s) {}

// A reference to a copy of `v`.
inline Ref MakeRef(Any v) { return std::make_shared<const Any>(std::move(v)); }

}  // namespace luaconv
